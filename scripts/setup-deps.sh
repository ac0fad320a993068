#!/usr/bin/env bash
# Installs everything the build and the tests need on a Debian 12 machine.
# Safe to run again: it only installs what is missing.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)

APT_PACKAGES=(
  build-essential dpkg-dev cmake ninja-build ccache pkg-config git ca-certificates
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libcurl4-openssl-dev libssl-dev libsqlite3-dev
  libzim-dev libpoppler-cpp-dev libzip-dev libexpat1-dev libgumbo-dev
  libutf8proc-dev libspdlog-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libcairo2-dev poppler-utils
  clang libclang-rt-14-dev
  glslc libvulkan-dev spirv-headers mesa-vulkan-drivers
)

missing=()
for p in "${APT_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# npm ships with the machine's Node.js on some images; take Debian's only when it is absent.
command -v npm >/dev/null 2>&1 || missing+=(nodejs npm)
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}" >&2
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

"$here/setup-llama.sh"
"$here/setup-sqlite-vec.sh"
