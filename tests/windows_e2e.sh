#!/usr/bin/env bash
# The end-to-end tests of the Linux build, run against the Windows executable under
# Wine: each test program of the Linux build directory (LINUX_BUILD_DIR, default
# build/) that starts the service starts `wine hollowmere-backend.exe` instead
# (tests/support/backend_process.cpp), and talks to it over HTTP on the loopback
# interface as it talks to the Linux one.
#   tests/windows_e2e.sh WINDOWS_BUILD_DIR
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
win_build=$1
linux_build=${LINUX_BUILD_DIR:-$root/build}
# HM_WINDOWS_E2E_TESTS names a subset (blank-separated) to run instead.
read -r -a TESTS <<<"${HM_WINDOWS_E2E_TESTS:-spine_e2e_test chat_e2e_test downloads_routes_test extract_e2e_test references_e2e_test readme_try_it_test}"

echo "== windows: end-to-end tests against the packaged hollowmere-backend.exe under Wine" >&2
(cd "$root" && cmake --build "$linux_build" -j "${JOBS:-2}" --target "${TESTS[@]}") || exit 1
export HM_TEST_BACKEND_LAUNCHER=${HM_TEST_BACKEND_LAUNCHER:-$(command -v wine)}
# The service as it ships: the package's folder holds every DLL beside it.
stage=$(ls -d "$win_build"/package/hollowmere-backend-*-windows-x64 2>/dev/null | tail -n 1)
[ -n "$stage" ] || { echo "windows_e2e.sh: no package in $win_build/package; run make windows" >&2; exit 1; }
export HM_TEST_BACKEND_EXE=$stage/hollowmere-backend.exe
export WINEDEBUG=${WINEDEBUG:--all}
# One compute thread, as ctest gives the Linux runs of these tests.
export BRACKEN_N_THREADS=${BRACKEN_N_THREADS:-1}
passed=0 failed=0
for t in "${TESTS[@]}"; do
  if "$linux_build/tests/$t" --gtest_brief=1 >"$win_build/$t.log" 2>&1; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "-- $t failed under Wine; its output: $win_build/$t.log" >&2
    grep -E '^\[  FAILED  \]' "$win_build/$t.log" >&2
  fi
done
echo "windows e2e: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
