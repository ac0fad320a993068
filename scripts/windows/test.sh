#!/usr/bin/env bash
# `make windows-test`: builds what `make windows` builds, then runs the unit tests
# that are Windows programs under Wine through ctest, and, once the service exists
# as hollowmere-backend.exe, the end-to-end tests against it under Wine, driven
# from Linux over HTTP (tests/windows_e2e.sh).
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
export HOLLOWMERE_DEPS=${HOLLOWMERE_DEPS:-${XDG_CACHE_HOME:-$HOME/.cache}/hollowmere-deps}
BUILD_DIR=${BUILD_DIR:-$root/build-windows}
JOBS=${JOBS:-2}
"$here/build.sh"
built=$?
# Wine keeps its own Windows installation (registry, folders) in a prefix of its
# own, made on first use, never the user's ~/.wine.
export WINEPREFIX=${WINEPREFIX:-$HOLLOWMERE_DEPS/windows-x64/wine-prefix}
export WINEDEBUG=-all
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "== windows: making the Wine prefix $WINEPREFIX (once)" >&2
  wineboot --init >/dev/null 2>&1
  wineserver -w
fi
status=0
(cd "$BUILD_DIR" && ctest --output-on-failure -j "$JOBS") || status=1
if [ -f "$BUILD_DIR/hollowmere-backend.exe" ]; then
  "$root/tests/windows_e2e.sh" "$BUILD_DIR" || status=1
else
  echo "== windows: no hollowmere-backend.exe, so no end-to-end tests" >&2
  status=1
fi
[ "$built" -eq 0 ] || status=1
exit $status
