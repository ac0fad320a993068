# Sourced by the benchmark scripts. llama.cpp's own programs, the peers the engine
# is measured against, built once from the cached source in the form tuned to this
# processor (scripts/setup-llama.sh native), and never into the repository.
#
#   source "$ROOT/bench/llama-tools.sh"
#   llama_tools llama-bench llama-embedding     # then "$TOOLS/bin/llama-bench" ...

CACHE_ROOT=${HOLLOWMERE_DEPS:-${XDG_CACHE_HOME:-$HOME/.cache}/hollowmere-deps}
LLAMA_NATIVE=$(dirname "$(HOLLOWMERE_DEPS=$CACHE_ROOT "$(dirname "${BASH_SOURCE[0]}")/../scripts/setup-llama.sh" --prefix native)")
TOOLS=$LLAMA_NATIVE/build-tools

llama_tools() {
  local missing=()
  for t in "$@"; do [ -x "$TOOLS/bin/$t" ] || missing+=("$t"); done
  ((${#missing[@]})) || return 0
  HOLLOWMERE_DEPS=$CACHE_ROOT "$(dirname "${BASH_SOURCE[0]}")/../scripts/setup-llama.sh" native
  echo "building ${missing[*]} in $TOOLS" >&2
  cmake -S "$LLAMA_NATIVE/src" -B "$TOOLS" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF \
    -DLLAMA_BUILD_TOOLS=ON -DLLAMA_BUILD_COMMON=ON -DLLAMA_BUILD_EXAMPLES=ON -DLLAMA_BUILD_TESTS=OFF \
    -DLLAMA_BUILD_SERVER=ON -DLLAMA_BUILD_APP=OFF -DLLAMA_CURL=OFF -DLLAMA_OPENSSL=OFF -DGGML_NATIVE=ON >/dev/null
  # Ninja numbers its steps "[n/total]"; show one line per tenth of the build.
  cmake --build "$TOOLS" -j "${JOBS:-2}" --target "${missing[@]}" |
    awk 'match($0, /^\[[0-9]+\/[0-9]+\]/) {
           split(substr($0, 2, RLENGTH - 2), f, "/"); pct = int(100 * f[1] / f[2]);
           if (pct >= next_pct) { printf "llama.cpp tools: %3d%% (%s of %s steps)\n", pct, f[1], f[2] > "/dev/stderr"; next_pct = pct - pct % 10 + 10 }
         }'
}

# peer_tools TOOL...: sets PEER to a folder holding llama.cpp's own TOOLs on the
# llama.cpp libraries that the build in $BUILD runs on (HM_LLAMA_PREFIX in its CMake
# cache), so that the peer and the service run the same kernels and a ratio
# measures the service alone. For a build on the native form these are $TOOLS/bin;
# for the shipped libraries, the same programs (llama-bench, llama-embedding) are
# linked against them, next to links to their back-end modules, which ggml looks
# for beside the program. Kept beside that form's install/, never inside it.
peer_tools() {
  llama_tools "$@"
  local prefix
  prefix=$(sed -n 's/^HM_LLAMA_PREFIX:[A-Z]*=//p' "$BUILD/CMakeCache.txt")
  [ -n "$prefix" ] || { echo "peer_tools: no HM_LLAMA_PREFIX in $BUILD/CMakeCache.txt" >&2; return 1; }
  if [ "$(cd "$prefix" && pwd -P)" = "$(cd "$LLAMA_NATIVE" && pwd -P)" ]; then PEER=$TOOLS/bin; return 0; fi
  PEER=$(dirname "$prefix")/peer-tools
  mkdir -p "$PEER"
  local lib=$prefix/lib t objects libs
  local common=("$TOOLS/common/libllama-common.a" "$TOOLS/common/libllama-common-base.a" "$TOOLS/vendor/cpp-httplib/libcpp-httplib.a")
  # libllama and libggml by whatever name the form gives them; the back-end modules
  # are loaded at run time, not linked.
  libs=$(cd "$lib" && for f in libllama*.so libggml*.so; do case "$f" in libggml-cpu-*|libggml-vulkan.so) ;; *) echo "-l:$f" ;; esac; done)
  for t in "$@"; do
    case "$t" in
      llama-bench) objects=("$TOOLS/tools/llama-bench/CMakeFiles/llama-bench.dir/main.cpp.o" "$TOOLS/tools/llama-bench/libllama-bench-impl.a") ;;
      llama-embedding) objects=("$TOOLS/examples/embedding/CMakeFiles/llama-embedding.dir/embedding.cpp.o") ;;
      *) echo "peer_tools: $t is not linked against other libraries" >&2; return 1 ;;
    esac
    [ "$PEER/$t" -nt "$TOOLS/bin/$t" ] && continue
    # shellcheck disable=SC2086  # one word per library
    g++ -o "$PEER/$t.tmp" "${objects[@]}" "${common[@]}" -L"$lib" $libs -Wl,-rpath,"$lib" -pthread &&
      mv "$PEER/$t.tmp" "$PEER/$t"
  done
  for t in "$lib"/libggml-cpu-*.so "$lib"/libggml-vulkan.so; do [ -e "$t" ] && ln -sf "$t" "$PEER/"; done
  return 0
}

# bench_model chat|embedding [f16]: prints the path of a generated model of real size
# (random weights; the chat one biased so that every reply runs to its token limit),
# made once into $WORK. Q4_K_M, the catalog's quantization, unless f16 is asked for;
# make-gguf quantizes the F16 file through llama.cpp's own call (what llama-quantize
# does), so no llama.cpp tool is built for it. Needs $BUILD and $WORK.
bench_model() {
  local kind=$1 f16 q4
  case "$kind" in
    chat) f16=$WORK/qwen2.5-0.5b-shape-f16-hello.gguf ;;
    embedding) f16=$WORK/nomic-embed-text-v1.5-shape-f16.gguf ;;
    *) echo "bench_model: chat or embedding" >&2; return 2 ;;
  esac
  if [ ! -f "$f16" ]; then
    mkdir -p "$WORK"
    ninja -C "$BUILD" -j "${JOBS:-2}" make-gguf >/dev/null
    if [ "$kind" = chat ]; then "$BUILD/tools/make-gguf" chat "$f16" --real --hello >&2
    else "$BUILD/tools/make-gguf" embedding "$f16" --real >&2; fi
  fi
  if [ "${2:-}" = f16 ]; then echo "$f16"; return 0; fi
  q4=${f16/-f16/-q4_k_m}
  if [ ! -f "$q4" ]; then
    ninja -C "$BUILD" -j "${JOBS:-2}" make-gguf >/dev/null
    "$BUILD/tools/make-gguf" quantize "$f16" "$q4.tmp" >"$WORK/quantize.log" 2>&1 ||
      { echo "quantizing failed; see $WORK/quantize.log" >&2; return 1; }
    mv "$q4.tmp" "$q4"
  fi
  echo "$q4"
}
