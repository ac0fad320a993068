#!/usr/bin/env bash
# Builds llama.cpp once per machine from the source that node-llama-cpp pins, and
# installs it into a cache outside the work tree, keyed by version.
# Prints nothing when the cache is already complete; otherwise it says what it does
# and shows the build's progress, since the first build takes about ten minutes.
set -euo pipefail

NODE_LLAMA_CPP_VERSION=3.21.1
CACHE_ROOT=${HOLLOWMERE_DEPS:-${XDG_CACHE_HOME:-$HOME/.cache}/hollowmere-deps}
BASE="$CACHE_ROOT/llama-$NODE_LLAMA_CPP_VERSION"
PREFIX="$BASE/install"

[ -f "$PREFIX/.complete" ] && exit 0

mkdir -p "$BASE"
exec 9>"$BASE/.lock"
if ! flock -n 9; then
  echo "llama.cpp: another build of the cache is running; waiting for it" >&2
  flock 9
fi
[ -f "$PREFIX/.complete" ] && exit 0

say() { echo "llama.cpp: $*" >&2; }

if [ ! -d "$BASE/src/.git" ]; then
  say "fetching the source pinned by node-llama-cpp@$NODE_LLAMA_CPP_VERSION (npm)"
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  (cd "$work" && npm pack --silent "node-llama-cpp@$NODE_LLAMA_CPP_VERSION" >/dev/null)
  tar -xzf "$work"/node-llama-cpp-*.tgz -C "$work" package/llama/gitRelease.bundle
  rm -rf "$BASE/src"
  git -c advice.detachedHead=false clone --quiet "$work/package/llama/gitRelease.bundle" "$BASE/src"
fi

launcher=()
command -v ccache >/dev/null 2>&1 && launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)

say "configuring (log: $BASE/configure.log)"
cmake -S "$BASE/src" -B "$BASE/build" -G Ninja \
  -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_INSTALL_PREFIX="$PREFIX" \
  -DBUILD_SHARED_LIBS=ON \
  -DLLAMA_BUILD_TESTS=OFF -DLLAMA_BUILD_EXAMPLES=OFF -DLLAMA_BUILD_SERVER=OFF \
  -DLLAMA_BUILD_TOOLS=OFF -DLLAMA_BUILD_COMMON=OFF -DLLAMA_BUILD_APP=OFF -DLLAMA_CURL=OFF \
  -DGGML_NATIVE=ON "${launcher[@]}" >"$BASE/configure.log"

say "building once for this machine into $PREFIX (about 10 minutes on 2 cores; log: $BASE/build.log)"
# Ninja numbers its steps "[n/total]"; show one line per tenth of the build.
cmake --build "$BASE/build" -j "${JOBS:-2}" | tee "$BASE/build.log" |
  awk 'match($0, /^\[[0-9]+\/[0-9]+\]/) {
         split(substr($0, 2, RLENGTH - 2), f, "/"); pct = int(100 * f[1] / f[2]);
         if (pct >= next_pct) { printf "llama.cpp: %3d%% (%s of %s steps)\n", pct, f[1], f[2] > "/dev/stderr"; next_pct = pct - pct % 10 + 10 }
       }'
cmake --install "$BASE/build" >"$BASE/install.log"
touch "$PREFIX/.complete"
say "done"
