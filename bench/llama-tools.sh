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
  cmake --build "$TOOLS" -j "${JOBS:-2}" --target "${missing[@]}" >/dev/null
}
