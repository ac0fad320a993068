#!/usr/bin/env bash
# The engine against llama.cpp's own tools, built from the same cached source and run
# on the same llama.cpp libraries as the engine (peer_tools in bench/llama-tools.sh), on
# generated models of real size (random weights, Q4_K_M, the catalog's quantization):
#   chat:       Qwen2.5-0.5B shape  -> llama-bench pp512 / tg128 vs engine/prompt_512 / generate_128
#   embedding:  nomic-embed-text-v1.5 shape, 16 texts of ~400 words
#               -> llama-embedding vs engine/embed_16_texts
# Same thread count (BRACKEN_N_THREADS when it is set, as the engine reads it; else
# the physical cores) and context for both sides.
#
#   bench/engine_bench.sh [build-dir]      (default: build)
#
# llama.cpp's tools are built once into the dependency cache (never into the
# repository); the model files are kept in ${HM_BENCH_DIR:-~/.cache/hollowmere-bench}.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(cd "${1:-$ROOT/build}" && pwd)
WORK=${HM_BENCH_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/hollowmere-bench}
JOBS=${JOBS:-2}

source "$ROOT/bench/llama-tools.sh"
peer_tools llama-bench llama-embedding
ninja -C "$BUILD" -j "$JOBS" make-gguf engine_bench >/dev/null

mkdir -p "$WORK"
CHAT=$(bench_model chat)
EMBED=$(bench_model embedding)
"$BUILD/bench/engine_bench" --print-passages >"$WORK/passages.txt"

THREADS=${BRACKEN_N_THREADS:-$(lscpu -p=core,socket | grep -v '^#' | sort -u | wc -l)}
echo "threads: $THREADS ($([ -n "${BRACKEN_N_THREADS:-}" ] && echo BRACKEN_N_THREADS || echo physical cores)); load average: $(cut -d' ' -f1-3 /proc/loadavg)"

echo
echo "== llama-bench (chat model; the engine runs with a context of 1024)"
"$PEER/llama-bench" -m "$CHAT" -p 512 -n 128 -b 512 -ub 512 -t "$THREADS" -r 3 -o md

echo
echo "== llama-bench (embedding model, one 1024-token text per decode)"
"$PEER/llama-bench" -m "$EMBED" -embd 1 -p 1024 -n 0 -b 2048 -ub 2048 -t "$THREADS" -r 3 -o md

echo
echo "== llama-embedding (the 16 texts, context = batch = micro-batch = 2048), 3 runs"
for run in 1 2 3; do
  "$PEER/llama-embedding" -m "$EMBED" -f "$WORK/passages.txt" -c 2048 -b 2048 -ub 2048 -t "$THREADS" \
    --pooling mean --embd-normalize 2 --no-warmup -lv 4 2>&1 >/dev/null |
    awk '/llama_perf_context_print: +load time/ {load = $(NF-1)}
         /llama_perf_context_print: +total time/ {total = $(NF-4); tokens = $(NF-1)}
         END {printf "%d tokens in %.0f ms: %.1f tokens/s\n", tokens, total - load, tokens / (total - load) * 1000}'
done

echo
echo "== engine"
HM_BENCH_CHAT_MODEL=$CHAT HM_BENCH_EMBED_MODEL=$EMBED "$BUILD/bench/engine_bench" 2>/dev/null
