#!/usr/bin/env bash
# Start-up to READY (median of 20 runs on an empty data directory), GET /api/health
# requests per second with wrk (64 connections, 10 s), and idle resident memory.
set -euo pipefail
build=${1:-build}
exe="$build/hollowmere-backend"
command -v wrk >/dev/null || { apt-get install -y -qq wrk >/dev/null; }
work=$(mktemp -d)
trap 'rm -rf "$work"; kill $(jobs -p) 2>/dev/null || true' EXIT

# Time from exec to the READY line, read as soon as it is written.
python3 - "$exe" "$work/data" <<'PY'
import os, shutil, subprocess, sys, time
exe, data = sys.argv[1], sys.argv[2]
env = dict(os.environ, BRACKEN_DATA_DIR=data, BRACKEN_PORT="0")
times = []
for _ in range(20):
    shutil.rmtree(data, ignore_errors=True)
    t = time.perf_counter()
    p = subprocess.Popen([exe], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
    p.stdout.readline()
    times.append((time.perf_counter() - t) * 1000)
    p.terminate()
    p.wait()
times.sort()
print("start to READY on an empty data directory, median of 20: %.1f ms (min %.1f)" % (times[10], times[0]))
PY

rm -rf "$work/data"
BRACKEN_DATA_DIR="$work/data" BRACKEN_PORT=0 "$exe" >"$work/out" 2>/dev/null &
pid=$!
until grep -q READY "$work/out" 2>/dev/null; do sleep 0.01; done
port=$(awk '{print $2}' "$work/out")
until curl -sf "http://127.0.0.1:$port/api/health" >/dev/null; do sleep 0.01; done
sleep 0.5
echo "idle RSS: $(awk '/VmRSS/ {print $2, $3}' /proc/$pid/status)"
wrk -t1 -c64 -d10s "http://127.0.0.1:$port/api/health" | grep -E 'Requests/sec|Latency'
echo "RSS after load: $(awk '/VmRSS/ {print $2, $3}' /proc/$pid/status)"
kill $pid; wait $pid 2>/dev/null || true
