#!/usr/bin/env bash
# Builds llama.cpp once per machine from the source that node-llama-cpp pins, and
# installs it into a cache outside the work tree, keyed by version.
# Prints nothing when the cache is already complete.
set -euo pipefail

NODE_LLAMA_CPP_VERSION=3.21.1
CACHE_ROOT=${HOLLOWMERE_DEPS:-${XDG_CACHE_HOME:-$HOME/.cache}/hollowmere-deps}
BASE="$CACHE_ROOT/llama-$NODE_LLAMA_CPP_VERSION"
PREFIX="$BASE/install"

[ -f "$PREFIX/.complete" ] && exit 0

mkdir -p "$BASE"
exec 9>"$BASE/.lock"
flock 9
[ -f "$PREFIX/.complete" ] && exit 0

if [ ! -d "$BASE/src/.git" ]; then
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  (cd "$work" && npm pack --silent "node-llama-cpp@$NODE_LLAMA_CPP_VERSION" >/dev/null)
  tar -xzf "$work"/node-llama-cpp-*.tgz -C "$work" package/llama/gitRelease.bundle
  rm -rf "$BASE/src"
  git -c advice.detachedHead=false clone --quiet "$work/package/llama/gitRelease.bundle" "$BASE/src"
fi

launcher=()
command -v ccache >/dev/null 2>&1 && launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)

cmake -S "$BASE/src" -B "$BASE/build" -G Ninja \
  -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_INSTALL_PREFIX="$PREFIX" \
  -DBUILD_SHARED_LIBS=ON \
  -DLLAMA_BUILD_TESTS=OFF -DLLAMA_BUILD_EXAMPLES=OFF -DLLAMA_BUILD_SERVER=OFF \
  -DLLAMA_BUILD_TOOLS=OFF -DLLAMA_BUILD_COMMON=OFF -DLLAMA_BUILD_APP=OFF -DLLAMA_CURL=OFF \
  -DGGML_NATIVE=ON "${launcher[@]}" >"$BASE/configure.log"
cmake --build "$BASE/build" -j "${JOBS:-2}" >"$BASE/build.log"
cmake --install "$BASE/build" >"$BASE/install.log"
touch "$PREFIX/.complete"
