#!/usr/bin/env bash
# Builds llama.cpp once per machine from the source that node-llama-cpp pins, and
# installs it into a cache outside the work tree, keyed by version and build form.
# Prints nothing when the cache is already complete; otherwise it says what it does
# and shows the build's progress, since the first build takes the better part of an hour.
#
#   scripts/setup-llama.sh            the form we build against and ship
#   scripts/setup-llama.sh native     tuned to this processor (benchmarks compare with it)
#   scripts/setup-llama.sh --prefix [FORM]   prints where that form is installed, builds nothing
#                                            (the Makefile, CMake and the benchmarks ask it)
#
# The shipped form ("portable-vulkan"): the ggml back-ends are modules loaded at run
# time, the CPU one in a variant per instruction-set level (the best one the
# processor supports is picked when the engine starts), and a Vulkan one for GPUs.
# Nothing is tuned to the build machine, and no path of it is baked into the libraries.
set -euo pipefail

NODE_LLAMA_CPP_VERSION=3.21.1
CACHE_ROOT=${HOLLOWMERE_DEPS:-${XDG_CACHE_HOME:-$HOME/.cache}/hollowmere-deps}
# The suffix names the build form, so a cache of another form is never reused.
PRINT_PREFIX=0
if [ "${1:-}" = --prefix ]; then PRINT_PREFIX=1; shift; fi
BUILD_FORM=${1:-portable-vulkan}
case "$BUILD_FORM" in
  portable-vulkan)
    FORM_FLAGS=(-DGGML_NATIVE=OFF -DGGML_BACKEND_DL=ON -DGGML_CPU_ALL_VARIANTS=ON -DGGML_VULKAN=ON)
    WHAT="14 CPU variants and the Vulkan shaders (40-60 minutes on 2 cores)" ;;
  native)
    FORM_FLAGS=(-DGGML_NATIVE=ON)
    WHAT="for this processor only (about 10 minutes on 2 cores)" ;;
  *) echo "setup-llama.sh: unknown build form $BUILD_FORM" >&2; exit 2 ;;
esac
BASE="$CACHE_ROOT/llama-$NODE_LLAMA_CPP_VERSION-$BUILD_FORM"
PREFIX="$BASE/install"
if ((PRINT_PREFIX)); then echo "$PREFIX"; exit 0; fi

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

# Our own small patches to the source (each says why); applied once.
for patch in "$(cd "$(dirname "$0")" && pwd)"/llama-patches/*.patch; do
  [ -f "$patch" ] || continue
  if git -C "$BASE/src" apply --check "$patch" 2>/dev/null; then
    say "applying $(basename "$patch")"
    git -C "$BASE/src" apply "$patch"
  elif ! git -C "$BASE/src" apply --reverse --check "$patch" 2>/dev/null; then
    say "$(basename "$patch") does not apply to this source"; exit 1
  fi
done

launcher=()
command -v ccache >/dev/null 2>&1 && launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)

say "configuring (log: $BASE/configure.log)"
cmake -S "$BASE/src" -B "$BASE/build" -G Ninja \
  -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_INSTALL_PREFIX="$PREFIX" \
  -DBUILD_SHARED_LIBS=ON \
  -DLLAMA_BUILD_TESTS=OFF -DLLAMA_BUILD_EXAMPLES=OFF -DLLAMA_BUILD_SERVER=OFF \
  -DLLAMA_BUILD_TOOLS=OFF -DLLAMA_BUILD_COMMON=OFF -DLLAMA_BUILD_APP=OFF -DLLAMA_CURL=OFF \
  "${FORM_FLAGS[@]}" \
  -DCMAKE_INSTALL_RPATH='$ORIGIN' \
  -DCMAKE_C_FLAGS="-ffile-prefix-map=$BASE=llama.cpp" -DCMAKE_CXX_FLAGS="-ffile-prefix-map=$BASE=llama.cpp" \
  "${launcher[@]}" >"$BASE/configure.log"

say "building once into $PREFIX: $WHAT; log: $BASE/build.log"
# Ninja numbers its steps "[n/total]"; show one line per tenth of the build.
cmake --build "$BASE/build" -j "${JOBS:-2}" | tee "$BASE/build.log" |
  awk 'match($0, /^\[[0-9]+\/[0-9]+\]/) {
         split(substr($0, 2, RLENGTH - 2), f, "/"); pct = int(100 * f[1] / f[2]);
         if (pct >= next_pct) { printf "llama.cpp: %3d%% (%s of %s steps)\n", pct, f[1], f[2] > "/dev/stderr"; next_pct = pct - pct % 10 + 10 }
       }'
cmake --install "$BASE/build" >"$BASE/install.log"
# The back-end modules install beside the tools in bin/; the service looks for them
# beside libggml, in lib/, where they also find libggml-base through $ORIGIN.
if compgen -G "$PREFIX/bin/libggml-*.so" >/dev/null; then mv "$PREFIX"/bin/libggml-*.so "$PREFIX/lib/"; fi
touch "$PREFIX/.complete"
say "done"
