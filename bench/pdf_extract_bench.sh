#!/usr/bin/env bash
# PDF text extraction: extract_pages (poppler-cpp, bench/pdf_extract_bench.cpp)
# against pdftotext from poppler-utils, on real multi-page PDFs.
#
#   bench/pdf_extract_bench.sh [PDF ...]     (BUILD_DIR defaults to build)
#
# Without arguments it takes the multi-page PDFs found under /usr/share/doc. Both
# sides use poppler's reading-order text layout; pdftotext additionally pays for a
# process start and writing its output file.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
runs="${RUNS:-10}"

if ! command -v pdftotext >/dev/null 2>&1 || ! command -v pdfinfo >/dev/null 2>&1; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get install -y --no-install-recommends poppler-utils >/dev/null
fi

files=("$@")
if [ ${#files[@]} -eq 0 ]; then
  while IFS= read -r f; do
    pages=$(pdfinfo "$f" 2>/dev/null | awk '/^Pages:/ { print $2 }')
    [ "${pages:-0}" -gt 1 ] && files+=("$f")
  done < <(find /usr/share/doc -name '*.pdf' -type f 2>/dev/null | sort)
fi
if [ ${#files[@]} -eq 0 ]; then
  echo "no multi-page PDF found; pass some as arguments" >&2
  exit 1
fi

ninja -C "$build" -j2 pdf_extract_bench >/dev/null

echo "== extract_pages"
HM_PDF_BENCH_FILES="$(IFS=:; echo "${files[*]}")" "$build/bench/pdf_extract_bench"

echo "== pdftotext ($runs runs per file, mean wall time)"
out="$(mktemp)"
trap 'rm -f "$out"' EXIT
for f in "${files[@]}"; do
  start=$(date +%s%N)
  for _ in $(seq "$runs"); do pdftotext "$f" "$out"; done
  end=$(date +%s%N)
  pages=$(pdfinfo "$f" | awk '/^Pages:/ { print $2 }')
  printf '%-40s %8.1f ms  pages=%s words=%s\n' "$(basename "$f")" \
    "$(awk -v a="$start" -v b="$end" -v n="$runs" 'BEGIN { print (b - a) / n / 1e6 }')" "$pages" "$(wc -w < "$out")"
done
