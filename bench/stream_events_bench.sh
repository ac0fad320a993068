#!/usr/bin/env bash
# Stream events written from their records beside the same events built by hand
# (bench/stream_events_bench.cpp), side by side in one run: ns per event of each
# and their ratio, for the chat token (the hot path), done, an ingestion step and a
# download placeholder.
#
#   bench/stream_events_bench.sh [BUILD_DIR] [events per round] [rounds]
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-${BUILD_DIR:-$root/build}}"
ninja -C "$build" -j2 stream_events_bench >/dev/null
"$build/bench/stream_events_bench" "${2:-200000}" "${3:-15}"
