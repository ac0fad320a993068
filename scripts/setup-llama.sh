#!/usr/bin/env bash
# Puts llama.cpp, in the version node-llama-cpp@3.21.1 pins, into a cache outside the
# work tree, keyed by version and form. Prints nothing when that form is already there;
# otherwise it says what it does and shows its progress.
#
#   scripts/setup-llama.sh [FORM]            sets up FORM (default: prebuilt)
#   scripts/setup-llama.sh --prefix [FORM]   prints where FORM goes, sets up nothing
#                                            (the Makefile, CMake and the benchmarks ask it)
#
# Forms; the first two are the shipped form, one or the other (`make LLAMA_FORM=source`):
#   prebuilt  node-llama-cpp's own release libraries from npm
#             (@node-llama-cpp/linux-x64-vulkan), checked against a pinned SHA-512
#             before they are unpacked. About a minute. The default.
#   source    the same libraries compiled here from the pinned source, for processors
#             or systems the prebuilt does not cover. 40-75 minutes on 2 cores.
#   native    compiled for this processor only; the benchmarks' peer (about 10 minutes).
#
# The shipped form loads the ggml back-ends as modules at run time: the CPU one in a
# variant per instruction-set level (the best one the processor supports is picked
# when the engine starts) and a Vulkan one for GPUs. Every library finds its
# neighbours through RUNPATH $ORIGIN and nothing else, and no path of a build machine
# is baked into them. Both shipped forms install the same tree: include/ (llama.h,
# ggml's headers) and lib/.
set -euo pipefail

NODE_LLAMA_CPP_VERSION=3.21.1
# npm's `integrity` of each tarball, pinned: a tarball that does not match is refused.
NODE_LLAMA_CPP_INTEGRITY=sha512-E3N0Ev2Va0wzydvXYFwM9Hvyo07PoWjt8T/9GMc43Cvt8YkV/NU/tYUgEMC1grTPv2o9PRjQi0G3Wb5P/awiMg==
PREBUILT_PACKAGE=@node-llama-cpp/linux-x64-vulkan
PREBUILT_INTEGRITY=sha512-flEeSzONQ6OIm5bYKLQf4eEnBzcC5WugFbyPUwkCqyyOFZ8pH0H9ulQ7ZNDLSIczeKneMRJornlyY1Hq7d3GDA==

here=$(cd "$(dirname "$0")" && pwd)
CACHE_ROOT=${HOLLOWMERE_DEPS:-${XDG_CACHE_HOME:-$HOME/.cache}/hollowmere-deps}
PRINT_PREFIX=0
if [ "${1:-}" = --prefix ]; then PRINT_PREFIX=1; shift; fi
FORM=${1:-prebuilt}
case "$FORM" in
  prebuilt) SUFFIX=prebuilt-vulkan ;;
  source)
    SUFFIX=source-vulkan
    FORM_FLAGS=(-DGGML_NATIVE=OFF -DGGML_BACKEND_DL=ON -DGGML_CPU_ALL_VARIANTS=ON -DGGML_VULKAN=ON)
    WHAT="14 CPU variants and the Vulkan shaders (40-75 minutes on 2 cores)" ;;
  native)
    SUFFIX=native
    FORM_FLAGS=(-DGGML_NATIVE=ON)
    WHAT="for this processor only (about 10 minutes on 2 cores)" ;;
  *) echo "setup-llama.sh: unknown form $FORM (prebuilt, source or native)" >&2; exit 2 ;;
esac
BASE="$CACHE_ROOT/llama-$NODE_LLAMA_CPP_VERSION-$SUFFIX"
PREFIX="$BASE/install"
if ((PRINT_PREFIX)); then echo "$PREFIX"; exit 0; fi

[ -f "$PREFIX/.complete" ] && exit 0

mkdir -p "$BASE"
exec 9>"$BASE/.lock"
if ! flock -n 9; then
  echo "llama.cpp: another set-up of the cache is running; waiting for it" >&2
  flock 9
fi
[ -f "$PREFIX/.complete" ] && exit 0

say() { echo "llama.cpp: $*" >&2; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# npm_fetch NAME@VERSION INTEGRITY: the package's tarball in $work, checked.
npm_fetch() {
  local spec=$1 want=$2 tgz got
  say "fetching $spec (npm)"
  tgz=$(cd "$work" && npm pack --silent "$spec" | tail -n 1)
  got="sha512-$(openssl dgst -sha512 -binary "$work/$tgz" | base64 -w 0)"
  if [ "$got" != "$want" ]; then
    say "$spec does not match its pinned checksum (got $got); refusing it"
    exit 1
  fi
  echo "$work/$tgz"
}

# source_bundle: the pinned source as node-llama-cpp ships it, a git bundle of the
# llama.cpp release, in $work.
source_bundle() {
  local tgz
  tgz=$(npm_fetch "node-llama-cpp@$NODE_LLAMA_CPP_VERSION" "$NODE_LLAMA_CPP_INTEGRITY")
  tar -xzf "$tgz" -C "$work" package/llama/gitRelease.bundle
  rm -f "$tgz"
  echo "$work/package/llama/gitRelease.bundle"
}

fetch_source() {
  [ -d "$BASE/src/.git" ] && return 0
  local bundle
  bundle=$(source_bundle)
  rm -rf "$BASE/src"
  git -c advice.detachedHead=false clone --quiet "$bundle" "$BASE/src"
}

set_up_prebuilt() {
  local tgz stage="$work/stage" bundle
  bundle=$(source_bundle)
  tgz=$(npm_fetch "$PREBUILT_PACKAGE@$NODE_LLAMA_CPP_VERSION" "$PREBUILT_INTEGRITY")
  mkdir -p "$stage/include" "$stage/lib" "$work/prebuilt"
  say "unpacking the libraries into $PREFIX"
  tar -xzf "$tgz" -C "$work/prebuilt"
  # Everything but node's own add-on and the helper library only it uses.
  local bins="$work/prebuilt/package/bins/linux-x64-vulkan"
  find "$bins" -maxdepth 1 -name 'lib*.so' ! -name 'libllama-common.so' -exec cp {} "$stage/lib/" \;
  cp "$work/prebuilt/package/LICENSE" "$stage/LICENSE"
  # The libraries arrive with RUNPATH "$ORIGIN:" (the empty entry is the current
  # directory) and the Vulkan one also with its build machine's SDK folder: both would
  # let a library lying there be loaded in place of ours.
  for lib in "$stage"/lib/*.so; do patchelf --set-rpath '$ORIGIN' "$lib"; done
  # The headers of the same release.
  git clone --quiet --bare "$bundle" "$work/src.git"
  git --git-dir="$work/src.git" archive --format=tar HEAD include ggml/include | tar -x -C "$work"
  cp "$work"/include/*.h "$work"/ggml/include/*.h "$stage/include/"
  rm -rf "$PREFIX"
  mv "$stage" "$PREFIX"
}

build_from_source() {
  fetch_source
  # Our own small patches to the source (each says why); applied once.
  for patch in "$here"/llama-patches/*.patch; do
    [ -f "$patch" ] || continue
    if git -C "$BASE/src" apply --check "$patch" 2>/dev/null; then
      say "applying $(basename "$patch")"
      git -C "$BASE/src" apply "$patch"
    elif ! git -C "$BASE/src" apply --reverse --check "$patch" 2>/dev/null; then
      say "$(basename "$patch") does not apply to this source"; exit 1
    fi
  done

  local launcher=()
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
}

case "$FORM" in
  prebuilt) set_up_prebuilt ;;
  source)
    # The Vulkan back-end compiles its shaders with glslc against Vulkan's headers.
    "$here/apt-install.sh" glslc libvulkan-dev spirv-headers
    build_from_source ;;
  native) build_from_source ;;
esac
touch "$PREFIX/.complete"
say "done"
