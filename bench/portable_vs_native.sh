#!/usr/bin/env bash
# The engine on the llama.cpp libraries we ship (CPU back-end variants chosen at run
# time; node-llama-cpp's prebuilt release by default) beside llama.cpp's own
# llama-bench compiled for this very processor (GGML_NATIVE), in one run, taking
# turns: prompt (512 tokens) and generation (128 tokens) tokens per second, and their
# ratio, on the same generated Qwen2.5-0.5B-shaped model and thread count.
#
# Q4_K_M, the catalog's quantization, is the aim (>= 0.98x). The F16 form of the same
# model is measured too, because the prebuilt libraries are known to take another,
# slower path for F16 weights than a native build; no catalog model is F16.
#
#   bench/portable_vs_native.sh [build-dir]      (default: build; ROUNDS=3)
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(cd "${1:-$ROOT/build}" && pwd)
WORK=${HM_BENCH_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/hollowmere-bench}
JOBS=${JOBS:-2}
ROUNDS=${ROUNDS:-3}

source "$ROOT/bench/llama-tools.sh"
peer_tools llama-bench  # $PEER/llama-bench: llama-bench on the shipped libraries
ninja -C "$BUILD" -j "$JOBS" engine_bench >/dev/null
Q4=$(bench_model chat)
F16=$(bench_model chat f16)
# The service's engine threads, which the peer gets too.
THREADS=${BRACKEN_N_THREADS:-$(lscpu -p=core,socket | grep -v '^#' | sort -u | wc -l)}

echo "threads: $THREADS; load average: $(cut -d' ' -f1-3 /proc/loadavg)"
# The prebuilt picks one of its CPU variants by the processor's instruction sets,
# the native build compiles for them all: the figures belong to this processor.
echo "processor:$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2); AVX-512: $(grep -q avx512f /proc/cpuinfo && echo yes || echo no)"
LIBS=$(sed -n 's/^HM_LLAMA_PREFIX:[A-Z]*=//p' "$BUILD/CMakeCache.txt")/lib
echo "shipped libraries: $LIBS ($(ls "$LIBS" | grep -c '^libggml-cpu-') CPU variants)"
ours() {  # MODEL -> "<prompt t/s> <generation t/s>"
  HM_BENCH_CHAT_MODEL=$1 "$BUILD/bench/engine_bench" --benchmark_filter='engine/(prompt_512|generate_128)' \
    --benchmark_format=json 2>/dev/null |
    python3 -c 'import json,sys
b={x["name"].split("/")[1]:x["tokens_per_second"] for x in json.load(sys.stdin)["benchmarks"]}
print(b["prompt_512"], b["generate_128"])'
}
peer() {  # BENCH MODEL -> "<prompt t/s> <generation t/s>"
  "$1" -m "$2" -p 512 -n 128 -b 512 -ub 512 -t "$THREADS" -r 1 -o json 2>/dev/null |
    python3 -c 'import json,sys
r={("p" if x["n_prompt"] else "g"):x["avg_ts"] for x in json.load(sys.stdin)}
print(r["p"], r["g"])'
}
results=()
for round in $(seq "$ROUNDS"); do
  for form in q4 f16; do
    model=$Q4; [ "$form" = f16 ] && model=$F16
    o=$(ours "$model"); p=$(peer "$TOOLS/bin/llama-bench" "$model"); s=$(peer "$PEER/llama-bench" "$model")
    results+=("$form:$o:$p:$s")
    echo "round $round $form: ours $o   native llama-bench $p   shipped llama-bench $s"
  done
done
python3 - "${results[@]}" <<'PY'
import statistics, sys
rows = [a.split(":") for a in sys.argv[1:]]
for form, label in (("q4", "Q4_K_M"), ("f16", "F16 (not a catalog quantization)")):
    ours = [list(map(float, r[1].split())) for r in rows if r[0] == form]
    peer = [list(map(float, r[2].split())) for r in rows if r[0] == form]
    shipped = [list(map(float, r[3].split())) for r in rows if r[0] == form]
    print(f"== {label}: medians over {len(ours)} rounds")
    for i, what in enumerate(["prompt (512 tokens)", "generation (128 tokens)"]):
        mo = statistics.median(r[i] for r in ours)
        mp = statistics.median(r[i] for r in peer)
        aim = "   (aim >= 0.98)" if form == "q4" else ""
        ms = statistics.median(r[i] for r in shipped)
        print(f"{what:24s} ours {mo:8.1f} t/s   native llama-bench {mp:8.1f} t/s   ours/native {mo / mp:.3f}{aim}")
        print(f"{'':24s} llama-bench on the shipped libraries {ms:8.1f} t/s: libraries alone {ms / mp:.3f}, "
              f"the engine on them {mo / ms:.3f}")
PY
