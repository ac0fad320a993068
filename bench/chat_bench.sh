#!/usr/bin/env bash
# The chat route end to end (bench/chat_bench.cpp) beside llama.cpp's llama-bench,
# both on the same generated real-shape model (Qwen2.5-0.5B shape, F16, random
# weights biased so that every reply runs to its token limit) and the same number
# of threads (the physical cores), in one run:
#   - generation tokens/s through POST /api/chat vs llama-bench tg128 at the same depth
#   - service time before `start` and beyond llama.cpp's prompt time (no knowledge base)
#   - time to the first token of turn 10 vs the same messages evaluated cold
#   - time before `start` with 5 references of 1,000 chunks and a 10,000-article ZIM
#     archive, split into query embedding, vector search and ZIM search
#
#   bench/chat_bench.sh [build-dir]      (default: build)
#
# llama-bench is built once into the dependency cache (as bench/engine_bench.sh
# does); models and the archive are kept in ${HM_BENCH_DIR:-~/.cache/hollowmere-bench}.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(cd "${1:-$ROOT/build}" && pwd)
CACHE_ROOT=${HOLLOWMERE_DEPS:-${XDG_CACHE_HOME:-$HOME/.cache}/hollowmere-deps}
LLAMA=$CACHE_ROOT/llama-3.21.1
TOOLS=$LLAMA/build-tools
WORK=${HM_BENCH_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/hollowmere-bench}
JOBS=${JOBS:-2}

if [ ! -x "$TOOLS/bin/llama-bench" ]; then
  echo "building llama-bench in $TOOLS" >&2
  cmake -S "$LLAMA/src" -B "$TOOLS" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF \
    -DLLAMA_BUILD_TOOLS=ON -DLLAMA_BUILD_COMMON=ON -DLLAMA_BUILD_EXAMPLES=ON -DLLAMA_BUILD_TESTS=OFF \
    -DLLAMA_BUILD_SERVER=OFF -DLLAMA_BUILD_APP=OFF -DLLAMA_CURL=OFF -DLLAMA_OPENSSL=OFF -DGGML_NATIVE=ON >/dev/null
  cmake --build "$TOOLS" -j "$JOBS" --target llama-bench >/dev/null
fi
ninja -C "$BUILD" -j "$JOBS" hollowmere-backend make-gguf make-zim chat_bench >/dev/null

mkdir -p "$WORK"
CHAT=$WORK/qwen2.5-0.5b-shape-f16-hello.gguf
EMBED=$WORK/nomic-embed-text-v1.5-shape-f16.gguf
ZIM=$WORK/generated-10000.zim
[ -f "$CHAT" ] || "$BUILD/tools/make-gguf" chat "$CHAT" --real --hello
[ -f "$EMBED" ] || "$BUILD/tools/make-gguf" embedding "$EMBED" --real
[ -f "$ZIM" ] || "$BUILD/tools/make-zim" "$ZIM" 10000 >/dev/null

HM_BENCH_BACKEND="$BUILD/hollowmere-backend" HM_BENCH_CHAT_MODEL="$CHAT" HM_BENCH_EMBED_MODEL="$EMBED" \
  HM_BENCH_ZIM="$ZIM" HM_BENCH_LLAMA_BENCH="$TOOLS/bin/llama-bench" \
  HM_BENCH_THREADS=$(lscpu -p=core,socket | grep -v '^#' | sort -u | wc -l) \
  "$BUILD/bench/chat_bench"
