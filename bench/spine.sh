#!/usr/bin/env bash
# Start-up to READY (median of 20 runs on an empty data directory), GET /api/health
# requests per second with wrk (64 connections, 10 s), and idle resident memory.
set -euo pipefail
build=${1:-build}
exe="$build/hollowmere-backend"
command -v wrk >/dev/null || { apt-get install -y -qq wrk >/dev/null; }
work=$(mktemp -d)
trap 'rm -rf "$work"; kill $(jobs -p) 2>/dev/null || true' EXIT

times=()
for i in $(seq 20); do
  rm -rf "$work/data"
  start=$(date +%s%N)
  BRACKEN_DATA_DIR="$work/data" BRACKEN_PORT=0 "$exe" >"$work/out" 2>/dev/null &
  pid=$!
  until grep -q READY "$work/out" 2>/dev/null; do sleep 0.0005; done
  end=$(date +%s%N)
  times+=($(( (end - start) / 1000 )))
  kill $pid; wait $pid 2>/dev/null || true
done
median=$(printf '%s\n' "${times[@]}" | sort -n | sed -n 10p)
echo "start to READY, median of 20: $((median / 1000)).$(( (median % 1000) / 100 )) ms"

rm -rf "$work/data"
BRACKEN_DATA_DIR="$work/data" BRACKEN_PORT=0 "$exe" >"$work/out" 2>/dev/null &
pid=$!
until grep -q READY "$work/out" 2>/dev/null; do sleep 0.01; done
port=$(awk '{print $2}' "$work/out")
until curl -sf "http://127.0.0.1:$port/api/health" >/dev/null; do sleep 0.01; done
sleep 0.5
echo "idle RSS: $(awk '/VmRSS/ {print $2, $3}' /proc/$pid/status)"
wrk -t2 -c64 -d10s "http://127.0.0.1:$port/api/health" | grep -E 'Requests/sec|Latency'
echo "RSS after load: $(awk '/VmRSS/ {print $2, $3}' /proc/$pid/status)"
kill $pid; wait $pid 2>/dev/null || true
