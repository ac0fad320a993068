#!/usr/bin/env bash
# EPUB reading through the extraction helper (extract_document, the service's own
# reading of a book: one hollowmere-extract process, chapter by chapter) against
# pandoc's plain-text writer (Debian's pandoc) on the same book, side by side in
# one run; prints both times and their ratio (bench/epub_bench.cpp).
#
#   bench/epub_vs_pandoc.sh [BUILD_DIR]
#     RUNS=1           alternating runs of each side (pandoc takes minutes)
#     CHAPTERS=2000    chapters of the book
#     TEXT_MIB=10      XHTML the chapters inflate to, in all
#     IMAGE_KIB=22     one illustration per chapter, stored; with the defaults the
#                      book is some 50 MB on disk
#
# TEXT_MIB=100 IMAGE_KIB=0 gives a book of text alone, also some 50 MB; pandoc then
# takes ten minutes or more and several GB of memory.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-${BUILD_DIR:-$root/build}}"

if ! command -v pandoc >/dev/null 2>&1; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get install -y --no-install-recommends pandoc >/dev/null
fi

ninja -C "$build" -j2 epub_bench hollowmere-extract >/dev/null
export BRACKEN_EXTRACT_HELPER="$build/hollowmere-extract"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

echo "== load: $(uptime)"
"$build/bench/epub_bench" write "$work/book.epub" "${CHAPTERS:-2000}" "${TEXT_MIB:-10}" "${IMAGE_KIB:-22}"
echo "== $(pandoc --version | head -1)"
echo "== helper vs pandoc -t plain, ${RUNS:-1} run(s) each, alternating (medians)"
"$build/bench/epub_bench" compare "$work/book.epub" "${RUNS:-1}"
