#!/usr/bin/env bash
# The HTTP frame beside llama.cpp's own server, in one run:
#   - GET /api/health (ours) vs GET /health (llama-server): requests/s with wrk, one
#     thread, 64 connections, 10 s each, taking turns ours / theirs twice
#   - the round trip of one keep-alive connection, 20,000 sequential requests
#     (median and p99), on both
#   - CPU time per request on both sides (all threads), and how long each side ran
#     and waited for a CPU during each wrk run: on a shared machine, a server of one
#     event-loop thread gets less of the CPUs than one with a thread per connection
# llama-server holds a tiny generated chat model and runs with --threads 1; our
# service runs with no model loaded (its health answer does not depend on one).
#
#   bench/frame_vs_llama_server.sh [build-dir]      (default: build)
#
# HM_BACKEND names another service executable to measure (an earlier build, say)
# instead of the build dir's own.
# llama-server is built once into the dependency cache, beside llama-bench
# (bench/llama-tools.sh); the model is kept in
# ${HM_BENCH_DIR:-~/.cache/hollowmere-bench}.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(cd "${1:-$ROOT/build}" && pwd)
WORK=${HM_BENCH_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/hollowmere-bench}
JOBS=${JOBS:-2}
DURATION=${DURATION:-10s}
REQUESTS=${REQUESTS:-20000}
BACKEND=${HM_BACKEND:-$BUILD/hollowmere-backend}

command -v wrk >/dev/null || apt-get install -y -qq wrk >/dev/null

source "$ROOT/bench/llama-tools.sh"
llama_tools llama-server
ninja -C "$BUILD" -j "$JOBS" hollowmere-backend make-gguf >/dev/null

mkdir -p "$WORK"
MODEL=$WORK/chat-tiny.gguf
[ -f "$MODEL" ] || "$BUILD/tools/make-gguf" chat "$MODEL"

tmp=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

BRACKEN_DATA_DIR="$tmp/data" BRACKEN_PORT=0 "$BACKEND" >"$tmp/ours.out" 2>"$tmp/ours.err" &
pids+=($!)
ours_pid=$!
llama_port=$(free_port)
"$TOOLS/bin/llama-server" -m "$MODEL" --threads 1 --host 127.0.0.1 --port "$llama_port" >"$tmp/theirs.log" 2>&1 &
pids+=($!)
theirs_pid=$!

for _ in $(seq 500); do grep -q READY "$tmp/ours.out" 2>/dev/null && break; sleep 0.02; done
ours_port=$(awk '/^READY/ {print $2}' "$tmp/ours.out")
[ -n "$ours_port" ] || { echo "our service did not start:" >&2; cat "$tmp/ours.err" >&2; exit 1; }
OURS=http://127.0.0.1:$ours_port/api/health
THEIRS=http://127.0.0.1:$llama_port/health

# Both must answer 200 (llama-server answers 503 while its model loads).
for url in "$OURS" "$THEIRS"; do
  for _ in $(seq 1500); do curl -sf "$url" >/dev/null 2>&1 && break; sleep 0.02; done
  curl -sf "$url" >/dev/null || { echo "no answer from $url" >&2; tail -20 "$tmp/theirs.log" >&2; exit 1; }
done

echo "ours:   $OURS -> $(curl -s "$OURS")"
echo "theirs: $THEIRS -> $(curl -s "$THEIRS")"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"

# ---- requests per second ----------------------------------------------------
# Nanoseconds a process's threads have run, and have waited runnable for a CPU.
sched_ns() { cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{r += $1; w += $2} END {printf "%.0f %.0f", r, w}'; }
# "<requests/s> <CPU us per request> <CPU ms> <ms runnable but waiting>" of one wrk
# run against a process. On a shared machine the last two tell how much of a CPU
# each side got.
rps() {
  local before after
  before=$(sched_ns "$2")
  wrk -t1 -c64 -d"$DURATION" "$1" >"$tmp/wrk.txt"
  after=$(sched_ns "$2")
  awk -v b="$before" -v a="$after" '
    BEGIN {split(b, x, " "); split(a, y, " "); run = (y[1] - x[1]) / 1e6; wait = (y[2] - x[2]) / 1e6}
    /requests in/ {n = $1}
    /Requests\/sec/ {printf "%s %.1f %.0f %.0f", $2, run * 1e3 / n, run, wait}' "$tmp/wrk.txt"
}
# A short warm-up on each, then two turns each, alternating.
wrk -t1 -c64 -d1s "$OURS" >/dev/null
wrk -t1 -c64 -d1s "$THEIRS" >/dev/null
ours_runs=()
theirs_runs=()
ours_cpu=()
theirs_cpu=()
for round in 1 2; do
  read -r o oc orun owait <<<"$(rps "$OURS" "$ours_pid")"
  read -r t tc trun twait <<<"$(rps "$THEIRS" "$theirs_pid")"
  ours_runs+=("$o") ours_cpu+=("$oc")
  theirs_runs+=("$t") theirs_cpu+=("$tc")
  echo "round $round: ours $o req/s ($oc us CPU per request; ran $orun ms, waited for a CPU $owait ms)," \
    "llama-server $t req/s ($tc us CPU per request; ran $trun ms, waited for a CPU $twait ms)"
done

echo
python3 - "${ours_runs[@]}" "${theirs_runs[@]}" "${ours_cpu[@]}" "${theirs_cpu[@]}" <<'PY'
import sys
v = [float(x) for x in sys.argv[1:]]
ours, theirs = sum(v[0:2]) / 2, sum(v[2:4]) / 2
ours_cpu, theirs_cpu = sum(v[4:6]) / 2, sum(v[6:8]) / 2
print("GET health, wrk -t1 -c64, mean of 2 runs: ours %.0f req/s, llama-server %.0f req/s, ratio %.2fx"
      % (ours, theirs, ours / theirs))
print("CPU time per request (all threads of the server): ours %.1f us, llama-server %.1f us, ratio %.2fx"
      % (ours_cpu, theirs_cpu, ours_cpu / theirs_cpu))
PY

# ---- one connection's round trip ---------------------------------------------
python3 - "$ours_port" "$llama_port" "$REQUESTS" <<'PY'
import socket, sys, time

def connect(port):
    s = socket.create_connection(("127.0.0.1", port))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s

# The time of each request on an open connection. llama-server closes a connection
# after 100 requests (saying "Connection: close"); a new one is opened untimed.
def round_trips(port, path, n):
    s = connect(port)
    req = ("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % (path, port)).encode()
    buf = b""
    times = []
    for _ in range(n):
        t = time.perf_counter_ns()
        s.sendall(req)
        while True:
            end = buf.find(b"\r\n\r\n")
            if end >= 0:
                head = buf[:end].lower()
                i = head.find(b"content-length:")
                j = head.find(b"\r\n", i)
                length = int(head[i + 15:j if j >= 0 else len(head)])
                if len(buf) >= end + 4 + length:
                    buf = buf[end + 4 + length:]
                    break
            chunk = s.recv(65536)
            if not chunk:
                raise SystemExit("connection closed by port %d" % port)
            buf += chunk
        times.append(time.perf_counter_ns() - t)
        if b"connection: close" in head:
            s.close()
            s, buf = connect(port), b""
    s.close()
    return times

ours_port, theirs_port, n = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
# Warm both, then alternate two halves each so both see the same machine.
round_trips(ours_port, "/api/health", 1000)
round_trips(theirs_port, "/health", 1000)
res = {"ours": [], "theirs": []}
for _ in range(2):
    res["ours"].append(round_trips(ours_port, "/api/health", n // 2))
    res["theirs"].append(round_trips(theirs_port, "/health", n // 2))
def combine(rs):
    t = sorted(x for r in rs for x in r)
    return t[len(t) // 2] / 1000, t[len(t) * 99 // 100] / 1000
om, op = combine(res["ours"])
tm, tp = combine(res["theirs"])
print("one keep-alive connection, %d sequential requests: ours median %.1f us (p99 %.1f us), "
      "llama-server median %.1f us (p99 %.1f us); ours / llama-server median %.2fx"
      % (n, om, op, tm, tp, om / tm))
PY
