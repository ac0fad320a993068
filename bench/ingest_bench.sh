#!/usr/bin/env bash
# Reference ingestion against llama.cpp's llama-embedding, in the same run, with a
# generated model of the nomic-embed-text-v1.5 shape (random weights, Q4_K_M, the
# catalog's quantization):
#
#   1. a folder of real PDFs from /usr/share/doc, generated Word documents and
#      text files is ingested (into a fresh data directory), then ingested again
#      unchanged; llama-embedding embeds the same chunk texts, with the same task
#      prefix, cut to the same 2048 tokens, in the same batches of 16 (one run per
#      batch, load and warm-up excluded), and, batch by batch in turn with it, so
#      that both meet the same load on a shared machine, the engine alone;
#   2. a 100 MB text file is ingested alone, and the peak resident memory above
#      the loaded model is set beside the size of its chunks and vectors. This run uses a small model that
#      cuts every text to 16 tokens: only the embedding gets cheaper, the texts,
#      chunks, vectors and the store are the same.
#
#   bench/ingest_bench.sh [build-dir]      (default: build)
#
# HM_INGEST_BIG_BYTES=0 leaves out the large file (bench/ingest_memory.sh measures
# larger ones).
#
# Aims: chunks per second >= 0.95x llama-embedding's, and every batch through the
# engine within 0.95x of llama-embedding's time on it, with the Q4_K_M and the F16
# model; < 5 % of the wall time outside embedding; adding the unchanged folder
# again <= 0.05x the first time.
# Model files and documents are kept in ${HM_BENCH_DIR:-~/.cache/hollowmere-bench}.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(cd "${1:-$ROOT/build}" && pwd)
WORK=${HM_BENCH_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/hollowmere-bench}
JOBS=${JOBS:-2}
# Size of the folder: the smallest PDFs under /usr/share/doc (on Debian 12 the
# first is fontconfig's user manual, 15 pages), Word documents, text files, and the
# words in each of those. At the real model shape every chunk costs seconds on a
# small machine, so the folder is kept small.
N_PDF=${HM_INGEST_PDF:-1}
N_DOCX=${HM_INGEST_DOCX:-1}
N_TEXT=${HM_INGEST_TEXT:-1}
WORDS=${HM_INGEST_WORDS:-1000}
BIG_BYTES=${HM_INGEST_BIG_BYTES:-100000000}

source "$ROOT/bench/llama-tools.sh"
peer_tools llama-embedding
echo "llama-embedding: $PEER/llama-embedding (on the engine's llama.cpp libraries)"
ninja -C "$BUILD" -j "$JOBS" make-gguf ingest_bench hollowmere-extract >/dev/null
BENCH=$BUILD/bench/ingest_bench
export BRACKEN_EXTRACT_HELPER=$BUILD/hollowmere-extract

mkdir -p "$WORK"
EMBED=$(bench_model embedding)
SMALL=$WORK/embed-small-16-tokens.gguf
if [ ! -f "$SMALL" ]; then
  "$BUILD/tools/make-gguf" embedding "$WORK/embed-small.gguf"
  "$BENCH" short-model "$WORK/embed-small.gguf" "$SMALL" 16
fi

DOCS=$WORK/ingest-docs
SHAPE="$N_PDF $N_DOCX $N_TEXT $WORDS"
if [ "$(cat "$DOCS/.complete" 2>/dev/null)" != "$SHAPE" ]; then
  rm -rf "$DOCS" && mkdir -p "$DOCS/pdf"
  find /usr/share/doc \( -name '*.pdf' -o -name '*.pdf.gz' \) -printf '%s %p\n' | sort -n | awk -v n="$N_PDF" 'NR <= n' |
    while read -r _ pdf; do
      name=$(basename "$pdf" .gz)
      case "$pdf" in *.gz) gzip -dc "$pdf" >"$DOCS/pdf/$name" ;; *) cp "$pdf" "$DOCS/pdf/$name" ;; esac
    done
  "$BENCH" make-docs "$DOCS" "$N_DOCX" "$N_TEXT" "$WORDS"
  echo "$SHAPE" >"$DOCS/.complete"
fi
BIG=$WORK/ingest-big/big.txt
if [ "$BIG_BYTES" -gt 0 ] && { [ ! -f "$BIG" ] || [ "$(stat -c %s "$BIG")" != "$BIG_BYTES" ]; }; then
  mkdir -p "$(dirname "$BIG")"
  "$BENCH" make-text "$BIG" "$BIG_BYTES"
fi

RUN=$(mktemp -d)
trap 'rm -rf "$RUN"' EXIT
model_name=nomic-embed-text-v1.5.Q4_K_M.gguf
mkdir -p "$RUN/data/models" "$RUN/big/models"
ln -s "$EMBED" "$RUN/data/models/$model_name"
ln -s "$SMALL" "$RUN/big/models/$model_name"

# The service's engine threads, which the peer gets too.
THREADS=${BRACKEN_N_THREADS:-$(lscpu -p=core,socket | grep -v '^#' | sort -u | wc -l)}
echo "threads: $THREADS; load average: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "folder: $(find "$DOCS" -type f ! -name .complete | wc -l) documents, $(du -sh --exclude=.complete "$DOCS" | cut -f1)"

echo
echo "== ours: ingestion of the folder, then again unchanged"
BRACKEN_DATA_DIR=$RUN/data "$BENCH" run "$DOCS" "$RUN/batches" 2>/dev/null | tee "$RUN/ours.txt"

# llama_embedding MODEL BATCH: prints llama-embedding's time on one batch file and its
# token count, timed from its own log: from the first decode of the texts to the end
# of the last one (its performance counters cover the last decode only).
llama_embedding() {
  "$PEER/llama-embedding" -m "$1" -f "$2" -c 2048 -b 2048 -ub 2048 \
    -t "$THREADS" --pooling mean --embd-normalize 2 -lv 4 2>&1 >/dev/null |
    awk 'function at(stamp, f) {split(stamp, f, "."); return f[1] * 60 + f[2] + f[3] / 1000 + f[4] / 1e6}
         /batch_decode: n_tokens/ {if (!start) start = at($1); tokens += $6}
         /llama_perf_context_print/ {if (!end) end = at($1)}
         END {if (!start || !end) exit 1; printf "%.3f %d\n", (end - start) * 1000, tokens}'
}

# batch_by_batch MODEL LABEL: every batch file through llama-embedding and through
# the engine alone, each twice, in the order peer, engine, engine, peer, so that a
# machine speeding up or slowing down during the batch weighs on both alike; prints
# each batch's times and ratio (llama-embedding's time over the engine's: above 1
# means the engine is faster), and the totals.
batch_by_batch() {
  local model=$1 label=$2 peer_ms=0 engine_ms=0 peer_tokens=0 worst= repeat=1
  echo
  echo "== $label: the same texts in the same batches of 16: llama-embedding (context = batch = micro-batch = 2048)"
  echo "   beside the engine alone, batch by batch in turn (peer, engine, engine, peer), each a fresh process timed"
  echo "   after its load and warm-up"
  for batch in "$RUN"/batches/batch-*.txt; do
    local p1 p2 o1 o2 tokens ms ours ratio
    read -r p1 tokens < <(llama_embedding "$model" "$batch") || p1=
    o1=$("$BENCH" embed-file "$model" "$batch" 2>/dev/null)
    o2=$("$BENCH" embed-file "$model" "$batch" 2>/dev/null)
    read -r p2 _ < <(llama_embedding "$model" "$batch") || p2=
    [ -n "${p1:-}" ] && [ -n "${p2:-}" ] || { echo "llama-embedding failed on $batch" >&2; exit 1; }
    ms=$(awk -v a="$p1" -v b="$p2" 'BEGIN {printf "%.3f", (a + b) / 2}')
    ours=$(awk -v a="$o1" -v b="$o2" 'BEGIN {printf "%.3f", (a + b) / 2}')
    ratio=$(awk -v p="$ms" -v o="$ours" 'BEGIN {printf "%.3f", p / o}')
    echo "$(basename "$batch"): $(wc -l <"$batch") texts, $tokens tokens: llama-embedding $p1 + $p2 ms, engine $o1 + $o2 ms, ratio $ratio"
    worst=$(awk -v w="${worst:-9}" -v r="$ratio" 'BEGIN {print (r < w ? r : w)}')
    # The same program on the same batch, twice: how far the machine alone moves a time.
    repeat=$(awk -v m="$repeat" -v a="$p1" -v b="$p2" -v c="$o1" -v d="$o2" '
      function apart(x, y) {return x > y ? x / y : y / x}
      function most(x, y) {return x > y ? x : y}
      BEGIN {print most(m, most(apart(a, b), apart(c, d)))}')
    peer_ms=$(awk -v a="$peer_ms" -v b="$ms" 'BEGIN {print a + b}')
    engine_ms=$(awk -v a="$engine_ms" -v b="$ours" 'BEGIN {print a + b}')
    peer_tokens=$((peer_tokens + tokens))
  done
  echo "$label: all batches (means of the two runs): llama-embedding $peer_ms ms, engine $engine_ms ms, ratio $(awk -v p="$peer_ms" -v o="$engine_ms" 'BEGIN {printf "%.3f", p / o}'); lowest batch ratio $worst (aim >= 0.95 every batch)"
  echo "$label: the two runs of one program on one batch differed by up to $(awk -v m="$repeat" 'BEGIN {printf "%.1f", (m - 1) * 100}') % (the machine alone)"
  LAST_PEER_MS=$peer_ms LAST_ENGINE_MS=$engine_ms LAST_PEER_TOKENS=$peer_tokens
}
batch_by_batch "$EMBED" Q4_K_M
peer_ms=$LAST_PEER_MS engine_ms=$LAST_ENGINE_MS peer_tokens=$LAST_PEER_TOKENS
batch_by_batch "$(bench_model embedding f16)" F16
texts=$(awk -F': ' '/^peer_input.texts/ {print $2}' "$RUN/ours.txt")
{
  echo "peer.texts: $texts"
  echo "peer.tokens: $peer_tokens"
  echo "peer.embed_s: $(awk -v m="$peer_ms" 'BEGIN {printf "%.3f", m / 1000}')"
  echo "engine_alone.embed_s: $(awk -v m="$engine_ms" 'BEGIN {printf "%.3f", m / 1000}')"
} | tee "$RUN/peer.txt"

echo
: >"$RUN/memory.txt"
if [ "$BIG_BYTES" -gt 0 ]; then
  echo "== ours: peak resident memory ingesting one $((BIG_BYTES / 1000000)) MB text file"
  { BRACKEN_DATA_DIR=$RUN/big "$BENCH" memory "$(dirname "$BIG")" 2>/dev/null; echo "document_bytes: $BIG_BYTES"; } |
    tee "$RUN/memory.txt"
fi

echo
echo "== summary"
awk -F': ' '
  FILENAME ~ /ours/ {v[$1] = $2}
  FILENAME ~ /peer/ {p[$1] = $2}
  FILENAME ~ /memory/ {m[$1] = $2}
  END {
    ours = v["first.chunks_per_s"]; peer = p["peer.texts"] / p["peer.embed_s"]
    engine = p["peer.texts"] / p["engine_alone.embed_s"]
    printf "chunks per second: ingestion %.3f, llama-embedding %.3f, ratio %.3f (aim >= 0.95)\n", ours, peer, ours / peer
    printf "  batch by batch in turn: engine alone %.3f, llama-embedding %.3f, ratio %.3f\n", engine, peer, engine / peer
    printf "wall time outside embedding: %.1f %% (aim < 5 %%)\n", v["first.outside_embedding_share"] * 100
    printf "adding the unchanged folder again: %.3f s after %.3f s, ratio %.4f (aim <= 0.05)\n",
           v["second.wall_s"], v["first.wall_s"], v["second_over_first"]
    if (m["chunks"]) printf "peak resident memory above the loaded model: %.1f MiB for a %.1f MiB document of %d chunks (%.1f MiB of chunk text, %.1f MiB of vectors)\n",
           m["peak_above_loaded_kib"] / 1024, m["document_bytes"] / 1048576, m["chunks"], m["chunk_text_bytes"] / 1048576,
           m["vector_bytes"] / 1048576
  }' "$RUN/ours.txt" "$RUN/peer.txt" "$RUN/memory.txt"
