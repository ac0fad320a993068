#!/usr/bin/env bash
# Crash consistency over many kills: the crash-consistency test
# (tests/crash/crash_consistency_test.cpp) with ROUNDS kills at random moments
# (default 200) instead of the few of `make test`. Prints the seed, the number of
# kills and what was answered and found again; a failure names the round and seed.
#
#   bench/crash_consistency.sh [BUILD_DIR]      ROUNDS (default 200), SEED (random)
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-${BUILD_DIR:-$root/build}}"
rounds="${ROUNDS:-200}"
seed="${SEED:-$(od -An -N4 -tu4 /dev/urandom | tr -d ' ')}"

ninja -C "$build" -j2 crash_consistency_test hollowmere-backend >/dev/null
echo "seed $seed, $rounds kills"
start=$(date +%s)
HM_CRASH_ROUNDS="$rounds" HM_CRASH_SEED="$seed" "$build/tests/crash_consistency_test" --gtest_brief=1
echo "$(( $(date +%s) - start )) s"
