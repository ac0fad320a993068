#!/usr/bin/env bash
# The engine with every layer on Mesa's software Vulkan device (lavapipe) beside the
# same engine on the CPU back-end, on the generated Qwen2.5-0.5B-shaped model (Q4_K_M): prompt
# (512 tokens) and generation (128 tokens) tokens per second. This only shows that
# the Vulkan path works end to end; lavapipe runs shaders on the CPU and is expected
# to be slower than the CPU back-end.
#
#   bench/lavapipe_vs_cpu.sh [build-dir]      (default: build)
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(cd "${1:-$ROOT/build}" && pwd)
WORK=${HM_BENCH_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/hollowmere-bench}
ICD=$(ls /usr/share/vulkan/icd.d/lvp_icd*.json 2>/dev/null | head -1)
[ -n "$ICD" ] || { echo "lavapipe (mesa-vulkan-drivers) is not installed" >&2; exit 1; }

source "$ROOT/bench/llama-tools.sh"
ninja -C "$BUILD" -j "${JOBS:-2}" engine_bench >/dev/null
CHAT=$(bench_model chat)

run() {
  env "$@" HM_BENCH_CHAT_MODEL="$CHAT" "$BUILD/bench/engine_bench" \
    --benchmark_filter='engine/(prompt_512|generate_128)' --benchmark_format=json 2>/dev/null |
    python3 -c 'import json,sys
b={x["name"].split("/")[1]:x["tokens_per_second"] for x in json.load(sys.stdin)["benchmarks"]}
print("%.1f %.1f" % (b["prompt_512"], b["generate_128"]))'
}
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
read -r cpu_pp cpu_tg < <(run BRACKEN_N_GPU_LAYERS=0)
read -r vk_pp vk_tg < <(run BRACKEN_N_GPU_LAYERS=-1 VK_ICD_FILENAMES="$ICD" VK_DRIVER_FILES="$ICD" GGML_VK_VISIBLE_DEVICES=0)
printf "prompt (512 tokens)      CPU %8.1f t/s   lavapipe %8.1f t/s   lavapipe/CPU %.3f\n" "$cpu_pp" "$vk_pp" "$(awk -v a="$vk_pp" -v b="$cpu_pp" 'BEGIN { print a / b }')"
printf "generation (128 tokens)  CPU %8.1f t/s   lavapipe %8.1f t/s   lavapipe/CPU %.3f\n" "$cpu_tg" "$vk_tg" "$(awk -v a="$vk_tg" -v b="$cpu_tg" 'BEGIN { print a / b }')"
