#!/usr/bin/env bash
# Runs every benchmark: the scripts beside this one, then the Google Benchmark programs.
set -uo pipefail
build=${1:-build}
here=$(cd "$(dirname "$0")" && pwd)
for script in "$here"/*.sh; do
  case "$(basename "$script")" in run-all.sh | llama-tools.sh) continue ;; esac
  echo "== $(basename "$script")"
  bash "$script" "$build"
done
for exe in "$build"/bench/*; do
  [ -x "$exe" ] || continue
  echo "== $(basename "$exe")"
  "$exe"
done
