#!/usr/bin/env bash
# ZIM search latency: the service's search (bench/zim_search_bench.cpp) against
# kiwix-search from Debian's kiwix-tools, on one generated archive.
#
#   bench/zim_search_bench.sh [ARTICLES]     (default 10000; BUILD_DIR defaults to build)
#
# kiwix-search is a separate process per query that prints the titles of up to 10
# hits; its time covers process start, opening the archive and the query, but no
# entry content. The service's search opens the archive as well and also reads and
# parses the content of every hit to make its snippet.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
articles="${1:-10000}"
runs="${RUNS:-20}"

ninja -C "$build" -j2 make-zim zim_search_bench >/dev/null

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
echo "== writing an archive of $articles articles"
"$build/tools/make-zim" "$work/bench.zim" "$articles" >/dev/null
ls -l "$work/bench.zim"

echo "== service search (k = 5 and 10)"
HM_ZIM_BENCH_DIR="$work" "$build/bench/zim_search_bench"

if ! command -v kiwix-search >/dev/null 2>&1; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get install -y --no-install-recommends kiwix-tools >/dev/null 2>&1 || true
fi
if ! command -v kiwix-search >/dev/null 2>&1; then
  echo "== kiwix-search is not available (kiwix-tools did not install); no comparison"
  exit 0
fi

echo "== kiwix-search ($runs runs per query, mean wall time)"
for query in "purify water" "snake bite bandage tourniquet" "Is it on?" "xylophone quasar"; do
  start=$(date +%s%N)
  for _ in $(seq "$runs"); do kiwix-search "$work/bench.zim" "$query" >/dev/null 2>&1 || true; done
  end=$(date +%s%N)
  hits=$(kiwix-search "$work/bench.zim" "$query" 2>/dev/null | wc -l || true)
  printf '%-32s %8.1f ms  (%s hits listed)\n' "\"$query\"" "$(awk -v a="$start" -v b="$end" -v n="$runs" 'BEGIN { print (b - a) / n / 1e6 }')" "$hits"
done
