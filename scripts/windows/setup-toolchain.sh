#!/usr/bin/env bash
# Installs what the Windows cross-build and its tests need from Debian: the mingw-w64
# compilers (POSIX thread model), Debian's mingw zlib, Wine to run the results, and
# the tools that unpack and build Debian source packages. Also adds a deb-src entry
# for the archive the machine already uses, so `apt-get source` finds the sources
# that scripts/windows/build-deps.sh builds. Prints nothing when all is there.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

PACKAGES=(
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 mingw-w64-x86-64-dev
  libz-mingw-w64-dev wine wine64
  dpkg-dev tcl meson ninja-build cmake pkg-config autoconf automake libtool zip unzip
)

SOURCES=/etc/apt/sources.list.d/hollowmere-deb-src.sources
have_deb_src() {
  grep -rqs '^Types:.*deb-src' /etc/apt/sources.list.d/ || grep -qs '^deb-src ' /etc/apt/sources.list
}
if ! have_deb_src; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  # The same archives and suites as the machine's binary entries, in either of
  # apt's two formats.
  src=/etc/apt/sources.list.d/debian.sources
  if [ -f "$src" ]; then
    echo "adding deb-src entries for the archives of $src ($SOURCES)" >&2
    sed -e 's/^Types: *deb$/Types: deb-src/' "$src" | $SUDO tee "$SOURCES" >/dev/null
  elif grep -qs '^deb ' /etc/apt/sources.list; then
    SOURCES=/etc/apt/sources.list.d/hollowmere-deb-src.list
    echo "adding deb-src entries for the archives of /etc/apt/sources.list ($SOURCES)" >&2
    sed -n 's/^deb /deb-src /p' /etc/apt/sources.list | $SUDO tee "$SOURCES" >/dev/null
  else
    echo "setup-toolchain.sh: no Debian archive entry to take; add a deb-src entry by hand" >&2
    exit 1
  fi
  $SUDO apt-get update -qq
fi
"$here/../apt-install.sh" "${PACKAGES[@]}"
