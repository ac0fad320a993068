#!/usr/bin/env bash
# The shipped llama.cpp build (CPU back-end variants chosen at run time) against one
# compiled for this very processor (GGML_NATIVE), through the engine on the same
# generated Qwen2.5-0.5B-shaped model: prompt (512 tokens) and generation (128
# tokens) tokens per second, the two builds taking turns, and their ratio.
# The installed package ships exactly the portable libraries measured here.
#
#   bench/portable_vs_native.sh [build-dir]      (default: build)
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(cd "${1:-$ROOT/build}" && pwd)
NATIVE_BUILD=$BUILD-native-engine
CACHE_ROOT=${HOLLOWMERE_DEPS:-${XDG_CACHE_HOME:-$HOME/.cache}/hollowmere-deps}
WORK=${HM_BENCH_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/hollowmere-bench}
JOBS=${JOBS:-2}
ROUNDS=${ROUNDS:-3}

HOLLOWMERE_DEPS=$CACHE_ROOT "$ROOT/scripts/setup-llama.sh" native
if [ ! -f "$NATIVE_BUILD/build.ninja" ]; then
  echo "configuring the engine against the native llama.cpp in $NATIVE_BUILD" >&2
  cmake -S "$ROOT" -B "$NATIVE_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHM_DEPS_DIR="$CACHE_ROOT" \
    -DHM_LLAMA_PREFIX="$(HOLLOWMERE_DEPS=$CACHE_ROOT "$ROOT/scripts/setup-llama.sh" --prefix native)" \
    -DHM_BUILD_TESTS=OFF -DHM_BUILD_FUZZ=OFF >/dev/null
fi
ninja -C "$BUILD" -j "$JOBS" make-gguf engine_bench >/dev/null
ninja -C "$NATIVE_BUILD" -j "$JOBS" engine_bench >/dev/null

mkdir -p "$WORK"
CHAT=$WORK/qwen2.5-0.5b-shape-f16-hello.gguf
[ -f "$CHAT" ] || "$BUILD/tools/make-gguf" chat "$CHAT" --real --hello

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
run() {  # prints "<prompt t/s> <generation t/s>"
  HM_BENCH_CHAT_MODEL=$CHAT "$1/bench/engine_bench" --benchmark_filter='engine/(prompt_512|generate_128)' \
    --benchmark_format=json 2>/dev/null |
    python3 -c 'import json,sys
b={x["name"].split("/")[1]:x["tokens_per_second"] for x in json.load(sys.stdin)["benchmarks"]}
print(b["prompt_512"], b["generate_128"])'
}
portable=() native=()
for round in $(seq "$ROUNDS"); do
  portable+=("$(run "$BUILD")")
  native+=("$(run "$NATIVE_BUILD")")
  echo "round $round: portable ${portable[-1]}   native ${native[-1]}"
done
python3 - "${portable[@]/#/p:}" "${native[@]/#/n:}" <<'PY'
import statistics, sys
p = [list(map(float, a[2:].split())) for a in sys.argv[1:] if a.startswith("p:")]
n = [list(map(float, a[2:].split())) for a in sys.argv[1:] if a.startswith("n:")]
for i, what in enumerate(["prompt (512 tokens)", "generation (128 tokens)"]):
    mp = statistics.median(r[i] for r in p)
    mn = statistics.median(r[i] for r in n)
    print(f"{what:24s} portable {mp:8.1f} t/s   native {mn:8.1f} t/s   portable/native {mp / mn:.3f}")
PY
