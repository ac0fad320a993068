#!/usr/bin/env bash
# The service's fast paths beside the library calls they stand in for
# (bench/fast_paths_bench.cpp), on the same inputs, in one run with the
# repetitions of all pairs interleaved at random, so that a machine speeding up or
# slowing down weighs on both sides alike:
#   head     an answer's head: Beast's serializer vs http/wire
#   event    a token event: boost::json::serialize vs json/writer's event form
#   answer   a list answer: boost::json::serialize vs json/writer's compact form
#   zim      50 pages from a freshly opened archive: libzim vs kb/zim_content
#   vectors  k = 5 of 5,000 vectors: sqlite-vec's query vs index/vector_scan
#   sample   a token of 151,936: the whole llama.cpp sampler chain vs llm/sampling
#   sample-ties  the same, on logits whose ties fill the top 40
# Prints the median time of each side and their ratio (ours / library; below 1 is
# faster).
#
#   bench/fast_paths.sh [BUILD_DIR]      REPETITIONS (default 10)
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-${BUILD_DIR:-$root/build}}"
ninja -C "$build" -j2 fast_paths_bench >/dev/null
out="$(mktemp)"
trap 'rm -f "$out"' EXIT

echo "== load: $(uptime)"
"$build/bench/fast_paths_bench" --benchmark_repetitions="${REPETITIONS:-10}" \
  --benchmark_enable_random_interleaving=true --benchmark_min_time=0.2 \
  --benchmark_format=json --benchmark_out_format=json --benchmark_out="$out" >/dev/null
python3 - "$out" <<'PY'
import json, statistics, sys
runs = [b for b in json.load(open(sys.argv[1]))["benchmarks"] if b.get("run_type") == "iteration"]
times = {}
for b in runs:
    # "sample/ours/0": the argument after the pair's name is left out.
    times.setdefault("/".join(b["run_name"].split("/")[:2]), []).append((b["real_time"], b["time_unit"]))
print(f"{'path':<12}{'library':>14}{'ours':>14}{'ours / library':>17}")
for path in ["head", "event", "answer", "zim", "vectors", "sample", "sample-ties"]:
    lib, ours = times.get(path + "/library"), times.get(path + "/ours")
    if not lib or not ours:
        print(f"{path:<12}  (not measured)")
        continue
    unit = lib[0][1]
    a = statistics.median(t for t, _ in lib)
    b = statistics.median(t for t, _ in ours)
    print(f"{path:<12}{a:>11.2f} {unit:<2}{b:>11.2f} {unit:<2}{b / a:>17.3f}")
PY
