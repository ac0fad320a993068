#!/usr/bin/env bash
# Memory of ingesting very large text files: a 1 GB file, a 2 GB file, and a folder
# holding both, each into a fresh data directory. For each: the resident memory
# once the embedding model is loaded, the peak above it (aim <= 400 MiB, whatever
# the size), what the chunks and vectors would take held whole (as they were
# before they waited in a spill file), and how long each document's store holds
# the database lock (a chat waits that long). Then the 1 GB file is added once
# more over its first store (its vectors are reused, its rows replaced) in a
# process killed with SIGKILL in the middle of that store: the database must hold
# the document whole, as it was or as it is now, and no spill file may be left.
#
# The embedding model is the small generated one, cut to 4 tokens a text: only the
# embedding gets cheaper; the texts, chunks, vectors and the store are the same.
#
#   bench/ingest_memory.sh [build-dir]      (default: build)
#
# HM_MEMORY_CASES picks the cases (default "1gb 2gb both"; the 2 GB ones take
# most of an hour each on 2 cores). Files are kept in
# ${HM_BENCH_DIR:-~/.cache/hollowmere-bench} (3 GB); a run needs about 3 GB free
# for the databases of each GB of text.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(cd "${1:-$ROOT/build}" && pwd)
WORK=${HM_BENCH_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/hollowmere-bench}
JOBS=${JOBS:-2}
KILL_AFTER=${HM_KILL_AFTER:-5}
CASES=${HM_MEMORY_CASES:-1gb 2gb both}

ninja -C "$BUILD" -j "$JOBS" make-gguf ingest_bench >/dev/null
BENCH=$BUILD/bench/ingest_bench
mkdir -p "$WORK"
MODEL=$WORK/embed-small-4-tokens.gguf
if [ ! -f "$MODEL" ]; then
  "$BUILD/tools/make-gguf" embedding "$WORK/embed-small.gguf"
  "$BENCH" short-model "$WORK/embed-small.gguf" "$MODEL" 4
fi

HUGE=$WORK/ingest-huge
make_text() {  # FILE BYTES
  if [ ! -f "$1" ] || [ "$(stat -c %s "$1")" != "$2" ]; then
    echo "writing $(basename "$1") ($(($2 / 1000000)) MB)"
    mkdir -p "$(dirname "$1")"
    "$BENCH" make-text "$1" "$2"
  fi
}
make_text "$HUGE/1gb/one.txt" 1000000000
make_text "$HUGE/2gb/two.txt" 2000000000
mkdir -p "$HUGE/both"
ln -f "$HUGE/1gb/one.txt" "$HUGE/both/one.txt"
ln -f "$HUGE/2gb/two.txt" "$HUGE/both/two.txt"

RUN=$(mktemp -d "${TMPDIR:-/tmp}/hm-ingest-memory.XXXXXX")
trap 'rm -rf "$RUN"' EXIT
model_name=nomic-embed-text-v1.5.Q4_K_M.gguf
fresh_data() {  # DIR
  rm -rf "$1" && mkdir -p "$1/models"
  ln -s "$MODEL" "$1/models/$model_name"
}

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
for case in $CASES; do
  echo
  echo "== $case: $(du -sh -L "$HUGE/$case" | cut -f1) of text"
  fresh_data "$RUN/$case"
  BRACKEN_DATA_DIR=$RUN/$case "$BENCH" memory "$HUGE/$case" 2>/dev/null | tee "$RUN/$case.txt"
  awk -F': ' '{v[$1] = $2}
    END {printf "peak above the loaded model: %.1f MiB (aim <= 400); held whole, its chunks and vectors would take %.1f MiB\n",
         v["peak_above_loaded_kib"] / 1024, (v["chunk_text_bytes"] + v["vector_bytes"]) / 1048576}' "$RUN/$case.txt"
done

echo
echo "== 1gb added again, killed ${KILL_AFTER} s into its store"
[ -d "$RUN/1gb" ] || fresh_data "$RUN/1gb"
BRACKEN_DATA_DIR=$RUN/1gb "$BENCH" crash-store "$HUGE/1gb" "$KILL_AFTER" 2>/dev/null
