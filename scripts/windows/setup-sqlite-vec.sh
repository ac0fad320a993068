#!/usr/bin/env bash
# Fetches sqlite-vec's Windows extension (vec0.dll) from its npm package, checked
# against its pinned SHA-512, into the dependency cache. Prints nothing when it is
# already there.   scripts/windows/setup-sqlite-vec.sh --path   prints where it goes.
set -euo pipefail

VERSION=0.1.9
INTEGRITY=sha512-y3gEIyy/17bq2QFPQOWLE68TYWcRZkBQVA2XLrTPHNTOp55xJi/BBBmOm40tVMDMjtP+Elpk6UBUXdaq+46b0Q==
CACHE_ROOT=${HOLLOWMERE_DEPS:-${XDG_CACHE_HOME:-$HOME/.cache}/hollowmere-deps}
DEST="$CACHE_ROOT/windows-x64/sqlite-vec-$VERSION"
if [ "${1:-}" = --path ]; then echo "$DEST/vec0.dll"; exit 0; fi
[ -f "$DEST/vec0.dll" ] && exit 0

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
echo "sqlite-vec (Windows): fetching sqlite-vec-windows-x64@$VERSION (npm)" >&2
tgz=$(cd "$work" && npm pack --silent "sqlite-vec-windows-x64@$VERSION" | tail -n 1)
got="sha512-$(openssl dgst -sha512 -binary "$work/$tgz" | base64 -w 0)"
if [ "$got" != "$INTEGRITY" ]; then
  echo "sqlite-vec-windows-x64@$VERSION does not match its pinned checksum (got $got); refusing it" >&2
  exit 1
fi
tar -xzf "$work/$tgz" -C "$work" package/vec0.dll
mkdir -p "$DEST"
mv "$work/package/vec0.dll" "$DEST/vec0.dll.tmp"
mv "$DEST/vec0.dll.tmp" "$DEST/vec0.dll"
