#!/usr/bin/env bash
# Fetches the sqlite-vec loadable extension (vec0.so) from its npm package into the
# dependency cache. Prints nothing when it is already there.
#   scripts/setup-sqlite-vec.sh --path   prints where vec0.so goes, fetches nothing
set -euo pipefail

SQLITE_VEC_VERSION=0.1.9
CACHE_ROOT=${HOLLOWMERE_DEPS:-${XDG_CACHE_HOME:-$HOME/.cache}/hollowmere-deps}
DEST="$CACHE_ROOT/sqlite-vec-$SQLITE_VEC_VERSION"
if [ "${1:-}" = --path ]; then echo "$DEST/vec0.so"; exit 0; fi

[ -f "$DEST/vec0.so" ] && exit 0
mkdir -p "$DEST"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$work" && npm pack --silent "sqlite-vec-linux-x64@$SQLITE_VEC_VERSION" >/dev/null)
tar -xzf "$work"/sqlite-vec-linux-x64-*.tgz -C "$work" package/vec0.so
mv "$work/package/vec0.so" "$DEST/vec0.so.tmp"
mv "$DEST/vec0.so.tmp" "$DEST/vec0.so"
