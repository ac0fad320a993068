#!/usr/bin/env bash
# Runs the whole test suite ROUNDS times in a row (default 2) with a CPU hog on every
# core beside it, as on a developer's machine that is busy with something else; stops
# at the first round that fails. Build first (make test builds and runs it once).
#   scripts/test-busy.sh [build-dir]
set -euo pipefail
BUILD=$(cd "${1:-build}" && pwd)
ROUNDS=${ROUNDS:-2}
hogs=()
trap 'kill "${hogs[@]}" 2>/dev/null || true' EXIT
for _ in $(seq "$(nproc)"); do
  yes >/dev/null &
  hogs+=($!)
done
echo "$(nproc) CPU hogs running beside the tests"
for round in $(seq "$ROUNDS"); do
  start=$(date +%s)
  (cd "$BUILD" && ctest --output-on-failure -j "${JOBS:-2}") >"$BUILD/test-busy-$round.log" 2>&1 || {
    echo "round $round failed after $(($(date +%s) - start)) s; see $BUILD/test-busy-$round.log"
    grep -E '^\s*[0-9]+ - ' "$BUILD/test-busy-$round.log" || true
    exit 1
  }
  echo "round $round: $(grep -E 'tests passed' "$BUILD/test-busy-$round.log") in $(($(date +%s) - start)) s"
done
