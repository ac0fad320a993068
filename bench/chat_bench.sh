#!/usr/bin/env bash
# The chat route end to end (bench/chat_bench.cpp) beside llama.cpp's llama-bench,
# both on the same generated real-shape model (Qwen2.5-0.5B shape, random weights
# biased so that every reply runs to its token limit) and the same number of
# threads (BRACKEN_N_THREADS when it is set, as the service reads it; else the
# physical cores), in one run:
#   - for the Q4_K_M and the F16 file: generation tokens/s through POST /api/chat
#     vs llama-bench tg128 at the same depth, and the time to the first token of a
#     new conversation vs llama-bench's time for the same new tokens at the same
#     depth (median and p90), with the service's steps before it
#   - time to the first token of turn 10 vs the same messages evaluated cold
#   - a 30-turn conversation outgrowing the context: time to the first token after
#     the first cut vs the same turns sent cold
#   - time to the first token with 5 references of 1,000 chunks and a 10,000-article ZIM
#     archive, split into query embedding, vector search and ZIM search, beside an
#     exact k = 5 scan of the same vectors in a plain loop
#
#   bench/chat_bench.sh [build-dir]      (default: build)
#   HM_BENCH_QUICK=1 bench/chat_bench.sh  the Q4_K_M sections only (about 4 minutes)
#   HM_BENCH_ONLY=long_conversation bench/chat_bench.sh  the long conversation alone
#
# llama-bench is built once into the dependency cache (as bench/engine_bench.sh
# does) and runs on the same llama.cpp libraries as the service (peer_tools in
# bench/llama-tools.sh); models and the archive are kept in ${HM_BENCH_DIR:-~/.cache/hollowmere-bench}.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(cd "${1:-$ROOT/build}" && pwd)
WORK=${HM_BENCH_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/hollowmere-bench}
JOBS=${JOBS:-2}

# The service's engine threads, which llama-bench gets too.
THREADS=${BRACKEN_N_THREADS:-$(lscpu -p=core,socket | grep -v '^#' | sort -u | wc -l)}

source "$ROOT/bench/llama-tools.sh"
ninja -C "$BUILD" -j "$JOBS" hollowmere-backend make-gguf make-zim chat_bench >/dev/null
if [ "${HM_BENCH_ONLY:-}" = long_conversation ]; then
  # Its peer is the service itself, sent the same turns cold.
  mkdir -p "$WORK"
  HM_BENCH_BACKEND="$BUILD/hollowmere-backend" HM_BENCH_CHAT_MODEL=$(bench_model chat) HM_BENCH_ONLY=long_conversation \
    HM_BENCH_THREADS=$THREADS \
    "$BUILD/bench/chat_bench"
  exit
fi
peer_tools llama-bench
echo "llama-bench: $PEER/llama-bench (on the service's llama.cpp libraries)"

mkdir -p "$WORK"
CHAT=$(bench_model chat)
CHAT_F16=$(bench_model chat f16)
EMBED=$(bench_model embedding)
ZIM=$WORK/generated-10000.zim
[ -f "$ZIM" ] || "$BUILD/tools/make-zim" "$ZIM" 10000 >/dev/null

HM_BENCH_BACKEND="$BUILD/hollowmere-backend" HM_BENCH_CHAT_MODEL="$CHAT" HM_BENCH_CHAT_MODEL_F16="$CHAT_F16" HM_BENCH_EMBED_MODEL="$EMBED" \
  HM_BENCH_ZIM="$ZIM" HM_BENCH_LLAMA_BENCH="$PEER/llama-bench" \
  HM_BENCH_THREADS=$THREADS \
  "$BUILD/bench/chat_bench"
