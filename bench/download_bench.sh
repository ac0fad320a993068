#!/usr/bin/env bash
# Download throughput: the download manager (bench/download_bench.cpp, fetch mode)
# against `curl -o`, the same file from the same loopback server in the same run.
#
#   bench/download_bench.sh [BUILD_DIR]      SIZE_MB (default 1024), RUNS (default 3)
#
# Reports per run the wall time, throughput, CPU time (user + system) and peak
# RSS of each client, the ratio of their best throughputs, and the number of
# write calls the download manager made (one per 256 KiB piece is the goal).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-${BUILD_DIR:-$root/build}}"
size_mb="${SIZE_MB:-1024}"
runs="${RUNS:-3}"

ninja -C "$build" -j2 download_bench >/dev/null
exe="$build/bench/download_bench"

work="$(mktemp -d)"
server_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

head -c $((size_mb * 1024 * 1024)) /dev/urandom >"$work/src.bin"
bytes=$(stat -c %s "$work/src.bin")
"$exe" serve "$work/src.bin" >"$work/port" &
server_pid=$!
for _ in $(seq 100); do grep -q PORT "$work/port" 2>/dev/null && break; sleep 0.05; done
port=$(awk '/PORT/ { print $2 }' "$work/port")
url="http://127.0.0.1:$port/file"
cat "$work/src.bin" >/dev/null  # both clients read the source from the page cache

# wall_s user_s sys_s maxrss_kb of one command, via GNU time.
measure() {
  /usr/bin/time -f "%e %U %S %M" -o "$work/time" "$@" >/dev/null 2>"$work/stderr" || { cat "$work/stderr" >&2; return 1; }
  cat "$work/time"
}

printf '%-8s %4s %8s %9s %8s %10s\n' client run wall_s MB/s cpu_s rss_MB
best_curl=0
best_ours=0
for run in $(seq "$runs"); do
  # Alternate which client goes first, so neither always meets a warmer cache.
  order=(curl ours)
  [ $((run % 2)) -eq 0 ] && order=(ours curl)
  for who in "${order[@]}"; do
    rm -f "$work/out.bin" "$work/out.bin.part" "$work/out.bin.part.meta"
    sync
    if [ "$who" = curl ]; then
      read -r wall user sys rss < <(measure curl -s -o "$work/out.bin" "$url")
    else
      read -r wall user sys rss < <(measure "$exe" fetch "$url" "$work/out.bin")
    fi
    cmp -s "$work/src.bin" "$work/out.bin" || { echo "$who: downloaded file differs" >&2; exit 1; }
    mbps=$(awk -v b="$bytes" -v t="$wall" 'BEGIN { printf "%.0f", b / t / 1e6 }')
    printf '%-8s %4s %8s %9s %8.2f %10.1f\n' "$who" "$run" "$wall" "$mbps" \
      "$(awk -v u="$user" -v s="$sys" 'BEGIN { print u + s }')" "$(awk -v r="$rss" 'BEGIN { print r / 1024 }')"
    if [ "$who" = curl ]; then
      best_curl=$(awk -v a="$best_curl" -v b="$mbps" 'BEGIN { print (b > a) ? b : a }')
    else
      best_ours=$(awk -v a="$best_ours" -v b="$mbps" 'BEGIN { print (b > a) ? b : a }')
    fi
  done
done
echo "best throughput: download manager $best_ours MB/s, curl $best_curl MB/s, ratio $(awk -v a="$best_ours" -v b="$best_curl" 'BEGIN { printf "%.2f", a / b }')"

if command -v strace >/dev/null 2>&1; then
  rm -f "$work/out.bin"
  strace -f -qq -e trace=write,pwrite64,writev -o "$work/strace" "$exe" fetch "$url" "$work/out.bin" >/dev/null 2>&1
  pieces=$(( (bytes + 262143) / 262144 ))
  full=$(grep -c ', 262144) *= 262144' "$work/strace" || true)
  echo "write calls of the partial file: $full of 262144 bytes, $pieces pieces expected"
fi
