#!/usr/bin/env bash
# Cross-builds the service's libraries for Windows x86-64 from Debian's own source
# packages (the versions pinned below, each checked by the SHA-256 of its .dsc, whose
# checksums dpkg-source then checks the tarballs against), into the dependency cache:
#   ${HOLLOWMERE_DEPS}/windows-x64/<name>-<version>/   one install prefix each
# A library is built once; a prefix holding .complete is reused as it is. All are
# static archives, so the executable carries them. Each build logs to
# windows-x64/logs/<name>.log, prints a progress line every minute, and records how
# long it took in <prefix>/.build-seconds. Builds run under `nice -n 19` with
# JOBS (default 2) jobs, so that other work on the machine keeps its speed.
#
#   scripts/windows/build-deps.sh [NAME...]   builds the named ones (default: all)
#   scripts/windows/build-deps.sh --prefixes  prints the prefixes, one a line
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
CACHE_ROOT=${HOLLOWMERE_DEPS:-${XDG_CACHE_HOME:-$HOME/.cache}/hollowmere-deps}
WIN="$CACHE_ROOT/windows-x64"
JOBS=${JOBS:-2}
TRIPLET=x86_64-w64-mingw32
TOOLCHAIN="$root/cmake/mingw-w64-x86_64.cmake"
SYSROOT=/usr/$TRIPLET

# name  Debian source package  version  SHA-256 of its .dsc
PINS="
sqlite   sqlite3      3.40.1-2+deb12u2    ee3459ae9d00939741c7708fc1b8ce1bde12d8c3fb1dfa005bbbc8651d884e23
fmt      fmtlib       9.1.0+ds1-2         1c8982464f1281f5b7d42ca24e058d80d71db7c381b278cc22cbdb40c534f0c5
spdlog   spdlog       1:1.10.0+ds-0.4     65220c192ef8e524d0687058d5d24e1bdd3e2ebc9b6e846c3ec8d43f77fe9e5c
utf8proc utf8proc     2.8.0-1             6ce2b0ab12fe7d0c3fd0a40d4eb886ae82bf6ea356e4db1a0a9f76582947625c
expat    expat        2.5.0-1+deb12u2     6fc87dbd01f49999ed368cfb37c08d35e41348dda2281d60642f3aa14cb77e32
zstd     libzstd      1.5.4+dfsg2-5       8f602f92b575aa8b5e979196fb6ee82d78f233521dc9636526d3ecba1f63c1b1
lzma     xz-utils     5.4.1-1+deb12u2     bffc9917562b5787661379621bb1f7510bf7271b03d8ce4181cebc84b90d3c35
libzip   libzip       1.7.3-1             2b905c3e6277bb4ae62c4464c5c7bbbd6661715d5b3c0f94523c34df6d1f4d1e
curl     curl         7.88.1-10+deb12u15  2744f12e3aef161c0361743fa1b318296b122e566e47f381e4a63320fbcc23f4
gumbo    gumbo-parser 0.10.1+dfsg-5       99e04ee2f8dbce7d056f9f2cee864133c45da358fa670ebcb42f70a57e6001aa
icu      icu          72.1-3+deb12u1      8fd50a21664422b2dd5df4e20175dce3396c89a3a85363db26dd4529bba62a92
xapian   xapian-core  1.4.22-1            8d03655fc0d669d7681dfaeb8c766f8c8b0d1cbe642d1786156a846d8d3eb71b
libzim   zimlib       8.1.1-0.2           3e395dae5a6745876bcf8437d6b16f083cdcc7f9f647abd355e5878ba823a7be
gtest    googletest   1.12.1-0.2          cc90251040c145be18d5090787d9ec79e48217c6cef3ae78eb20f0e31551404c
"
# What each needs built first (beyond zlib, which Debian ships for mingw).
declare -A NEEDS=([spdlog]=fmt [libzip]= [curl]= [xapian]= [libzim]="zstd lzma icu xapian")

pin() {  # pin NAME FIELD(2..4)
  awk -v n="$1" -v f="$2" '$1 == n { print $f }' <<<"$PINS"
}
upstream_version() {  # 1:1.10.0+ds-0.4 -> 1.10.0+ds
  local v=${1#*:}
  echo "${v%-*}"
}
prefix_of() { echo "$WIN/$1-$(upstream_version "$(pin "$1" 3)")"; }
ALL=$(awk 'NF { print $1 }' <<<"$PINS")

if [ "${1:-}" = --prefixes ]; then
  for n in $ALL; do prefix_of "$n"; done
  echo "$WIN/boost"
  exit 0
fi

say() { echo "windows deps: $*" >&2; }

# The cross environment every build sees: pkg-config finds only the cross-built
# libraries and the mingw sysroot's, never the machine's own.
cross_env() {
  local pc=$SYSROOT/lib/pkgconfig n
  for n in $ALL; do pc="$pc:$(prefix_of "$n")/lib/pkgconfig"; done
  export PKG_CONFIG_LIBDIR=$pc PKG_CONFIG_PATH= PKG_CONFIG_SYSROOT_DIR=
  CMAKE_PREFIXES=$(for n in $ALL; do printf '%s;' "$(prefix_of "$n")"; done)
  export CC=$TRIPLET-gcc-posix CXX=$TRIPLET-g++-posix AR=$TRIPLET-gcc-ar-posix
  export RANLIB=$TRIPLET-gcc-ranlib-posix STRIP=$TRIPLET-strip WINDRES=$TRIPLET-windres
}
native_env() { unset CC CXX AR RANLIB STRIP WINDRES PKG_CONFIG_LIBDIR PKG_CONFIG_PATH; }

cmake_cross() {  # cmake_cross SOURCE_DIR PREFIX ARGS...
  local src=$1 prefix=$2
  shift 2
  cmake -S "$src" -B "$work/build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" \
    -DHM_WINDOWS_PREFIXES="$CMAKE_PREFIXES" -DCMAKE_PREFIX_PATH="$CMAKE_PREFIXES" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib \
    -DBUILD_SHARED_LIBS=OFF -DBUILD_TESTING=OFF "$@"
  nice -n 19 cmake --build "$work/build" -j "$JOBS"
  cmake --install "$work/build"
}

write_pc() {  # write_pc PREFIX NAME VERSION LIBS [CFLAGS] [REQUIRES]
  mkdir -p "$1/lib/pkgconfig"
  cat >"$1/lib/pkgconfig/$2.pc" <<EOF
prefix=$1
libdir=\${prefix}/lib
includedir=\${prefix}/include

Name: $2
Description: $2, cross-built for Windows x86-64
Version: $3
Requires.private: ${6:-}
Libs: -L\${libdir} $4
Cflags: -I\${includedir} ${5:-}
EOF
}

# --- one function per library: the unpacked source is the working directory -------

build_sqlite() {
  # The amalgamation is generated with the machine's own tools, then cross-compiled
  # with the compile-time options of Debian's own build, so the engine behaves as
  # the Linux one does.
  local flags
  flags=$(sed -n '/^export CFLAGS += /,/^$/p' debian/rules | tr -d '\\' | grep -o -- '-DSQLITE_[A-Z0-9_]*\(=[0-9]*\)\?' | tr '\n' ' ')
  (native_env; mkdir -p native && cd native && ../configure --disable-tcl >/dev/null && make sqlite3.c)
  nice -n 19 $CC -O2 -fno-strict-aliasing $flags -c native/sqlite3.c -o sqlite3.o
  mkdir -p "$1/lib" "$1/include"
  $AR rcs "$1/lib/libsqlite3.a" sqlite3.o
  cp native/sqlite3.h src/sqlite3ext.h "$1/include/"
  write_pc "$1" sqlite3 "$(cat VERSION)" -lsqlite3
}

build_fmt() {
  cmake_cross . "$1" -DFMT_DOC=OFF -DFMT_TEST=OFF -DFMT_INSTALL=ON
}

build_spdlog() {
  cmake_cross . "$1" -DSPDLOG_FMT_EXTERNAL=ON -DSPDLOG_BUILD_EXAMPLE=OFF -DSPDLOG_BUILD_TESTS=OFF \
    -DSPDLOG_INSTALL=ON
}

build_utf8proc() {
  # One C file; its CMake build names the static archive differently on Windows.
  mkdir -p "$1/lib" "$1/include"
  nice -n 19 $CC -O2 -DUTF8PROC_STATIC -c utf8proc.c -o utf8proc.o
  $AR rcs "$1/lib/libutf8proc.a" utf8proc.o
  cp utf8proc.h "$1/include/"
  write_pc "$1" libutf8proc "$2" -lutf8proc -DUTF8PROC_STATIC
}

build_expat() {
  # The security fix tests `XML_DTD == 1`; the CMake build defines XML_DTD empty.
  sed -i 's/# *if XML_DTD == 1/#if defined(XML_DTD)/' expat/lib/xmlparse.c
  cmake_cross expat "$1" -DEXPAT_BUILD_TOOLS=OFF -DEXPAT_BUILD_EXAMPLES=OFF -DEXPAT_BUILD_TESTS=OFF \
    -DEXPAT_BUILD_DOCS=OFF -DEXPAT_SHARED_LIBS=OFF -DEXPAT_BUILD_PKGCONFIG=ON
}

build_zstd() {
  cmake_cross build/cmake "$1" -DZSTD_BUILD_PROGRAMS=OFF -DZSTD_BUILD_SHARED=OFF -DZSTD_BUILD_STATIC=ON \
    -DZSTD_BUILD_TESTS=OFF -DZSTD_MULTITHREAD_SUPPORT=ON
}

build_lzma() {
  ./configure --host=$TRIPLET --prefix="$1" --enable-static --disable-shared --disable-xz --disable-xzdec \
    --disable-lzmadec --disable-lzmainfo --disable-lzma-links --disable-scripts --disable-doc --disable-nls \
    >/dev/null
  nice -n 19 make -j "$JOBS" -C src/liblzma
  make -C src/liblzma install
}

build_libzip() {
  cmake_cross . "$1" -DENABLE_COMMONCRYPTO=OFF -DENABLE_GNUTLS=OFF -DENABLE_MBEDTLS=OFF -DENABLE_OPENSSL=OFF \
    -DENABLE_WINDOWS_CRYPTO=ON -DENABLE_BZIP2=OFF -DENABLE_LZMA=OFF -DENABLE_ZSTD=OFF -DBUILD_TOOLS=OFF \
    -DBUILD_REGRESS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_DOC=OFF -DZLIB_LIBRARY="$SYSROOT/lib/libz.a"
  # A static libzip is only usable with ZIP_STATIC defined by its users.
  sed -i 's|^Cflags: \(.*\)$|Cflags: \1 -DZIP_STATIC|' "$1/lib/pkgconfig/libzip.pc"
}

build_curl() {
  # Windows' own TLS (Schannel) and certificate store: no OpenSSL to ship.
  cmake_cross . "$1" -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DBUILD_CURL_EXE=OFF -DCURL_DISABLE_LDAP=ON \
    -DCURL_USE_LIBSSH2=OFF -DUSE_NGHTTP2=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_LIBIDN2=OFF \
    -DCURL_USE_LIBPSL=OFF -DENABLE_MANUAL=OFF -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none \
    -DZLIB_LIBRARY="$SYSROOT/lib/libz.a" -DZLIB_INCLUDE_DIR="$SYSROOT/include"
  sed -i 's|^Cflags: \(.*\)$|Cflags: \1 -DCURL_STATICLIB|' "$1/lib/pkgconfig/libcurl.pc"
}

build_gumbo() {
  # A handful of C files; compiled directly, as the Debian source carries no
  # generated build files.
  mkdir -p "$1/lib" "$1/include" objs
  local f
  for f in src/*.c; do nice -n 19 $CC -O2 -std=gnu99 -Isrc -c "$f" -o "objs/$(basename "$f" .c).o"; done
  $AR rcs "$1/lib/libgumbo.a" objs/*.o
  cp src/gumbo.h src/tag_enum.h "$1/include/"
  write_pc "$1" gumbo "$2" -lgumbo
}

build_icu() {
  # ICU cross-builds only beside a native build of the same source, whose tools
  # make the data archive.
  local src=$PWD/source native=$PWD/native cross=$PWD/cross
  mkdir -p "$native" "$cross"
  (native_env; cd "$native" && "$src/runConfigureICU" Linux --disable-tests --disable-samples --disable-extras \
    --enable-static --disable-shared >/dev/null && nice -n 19 make -j "$JOBS")
  (cd "$cross" && CFLAGS="-O2 -DU_STATIC_IMPLEMENTATION" CXXFLAGS="-O2 -DU_STATIC_IMPLEMENTATION" \
    "$src/configure" --host=$TRIPLET --prefix="$1" --with-cross-build="$native" --enable-static \
    --disable-shared --disable-tests --disable-samples --disable-extras --disable-tools \
    --with-data-packaging=static >/dev/null && nice -n 19 make -j "$JOBS" && mkdir -p "$1/bin" && make install)
  # Users of a static ICU must say so, and its archives are named with an "s" on
  # Windows; its .pc files know neither.
  sed -i -e 's|^Cflags: \(.*\)$|Cflags: \1 -DU_STATIC_IMPLEMENTATION|' -e 's|-licu|-lsicu|g' "$1"/lib/pkgconfig/icu-*.pc
}

build_xapian() {
  # C++14: C++17's std::byte clashes with the `byte` of Windows' headers in Xapian's
  # sources. Its fortified string functions need the stack-protector library. The
  # socket helpers are compiled even without the remote back-end, and configure
  # only looks for socklen_t with it.
  ./configure --host=$TRIPLET --prefix="$1" --enable-static --disable-shared --disable-backend-remote \
    --disable-documentation CXXFLAGS="-O2 -std=gnu++14 -DSOCKLEN_T=int" LIBS="-lssp" >/dev/null
  nice -n 19 make -j "$JOBS"
  make install
  sed -i 's|^Libs: \(.*\)$|Libs: \1 -lrpcrt4 -lws2_32 -lssp|' "$1/lib/pkgconfig/xapian-core.pc"
}

build_libzim() {
  cat >cross.ini <<EOF
[binaries]
c = '$CC'
cpp = '$CXX'
ar = '$AR'
strip = '$STRIP'
windres = '$WINDRES'
pkgconfig = 'pkg-config'

[host_machine]
system = 'windows'
cpu_family = 'x86_64'
cpu = 'x86_64'
endian = 'little'
EOF
  meson setup build --cross-file cross.ini --prefix="$1" --libdir=lib --buildtype=release \
    --default-library=static -Dstatic-linkage=true -Dwith_xapian=true -Dexamples=false -Dtest_data_dir=none \
    -Dcpp_args=-DU_STATIC_IMPLEMENTATION >/dev/null
  nice -n 19 ninja -C build -j "$JOBS" src/libzim.a
  meson install -C build --no-rebuild --tags devel,runtime >/dev/null 2>&1 || meson install -C build --no-rebuild
  sed -i 's|^Libs: \(.*\)$|Libs: \1 -lwinmm -lrpcrt4 -lws2_32|' "$1/lib/pkgconfig/libzim.pc"
}

build_gtest() {
  # For the unit tests that run as Windows programs (`make windows-test`).
  cmake_cross . "$1" -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON
}

# --- the frame: fetch, check, unpack, build with progress, record the time ---------

fetch_source() {  # fetch_source NAME -> unpacks into $work/src
  local name=$1 pkg ver sha dir dsc
  pkg=$(pin "$name" 2) ver=$(pin "$name" 3) sha=$(pin "$name" 4)
  dir="$WIN/sources/$pkg-$ver"
  dsc="$dir/${pkg}_${ver#*:}.dsc"
  if [ ! -f "$dsc" ]; then
    mkdir -p "$dir"
    say "$name: fetching the Debian source $pkg $ver"
    (cd "$dir" && apt-get source --download-only -q "$pkg=$ver" >/dev/null 2>"$dir/fetch.log") || {
      say "$name: apt-get source $pkg=$ver failed (is there a deb-src entry? scripts/windows/setup-toolchain.sh adds one):"
      tail -n 3 "$dir/fetch.log" >&2
      exit 1
    }
  fi
  if [ "$(sha256sum "$dsc" | cut -d' ' -f1)" != "$sha" ]; then
    say "$name: $dsc does not match its pinned checksum; refusing it"
    exit 1
  fi
  dpkg-source -x -q "$dsc" "$work/src" >/dev/null 2>&1
}

build_one() {
  local name=$1 prefix ver start pid rc
  prefix=$(prefix_of "$name")
  [ -f "$prefix/.complete" ] && return 0
  for dep in ${NEEDS[$name]:-}; do build_one "$dep"; done
  # One build of a library at a time, whoever started it.
  local lock
  exec {lock}>"$prefix.lock"
  if ! flock -n "$lock"; then
    say "$name: another build of it is running; waiting for it"
    flock "$lock"
  fi
  if [ -f "$prefix/.complete" ]; then
    exec {lock}>&-
    return 0
  fi
  work=$(mktemp -d "$WIN/tmp.XXXXXX")
  mkdir -p "$WIN/logs"
  local log="$WIN/logs/$name.log"
  fetch_source "$name"
  ver=$(upstream_version "$(pin "$name" 3)")
  say "$name $ver: building (log: $log)"
  start=$(date +%s)
  rm -rf "$prefix"
  ( cd "$work/src" && set -x && "build_$name" "$prefix" "$ver" ) >"$log" 2>&1 &
  pid=$!
  # A line a minute while it builds: elapsed time and the last line of its log.
  while ! wait_quietly "$pid" 60; do
    say "$name: still building, $(($(date +%s) - start)) s: $(tail -n 1 "$log" | cut -c1-100)"
  done
  wait "$pid" && rc=0 || rc=$?
  if [ "$rc" -ne 0 ]; then
    say "$name: the build failed; the end of $log:"
    tail -n 25 "$log" >&2
    exit 1
  fi
  echo $(($(date +%s) - start)) >"$prefix/.build-seconds"
  touch "$prefix/.complete"
  rm -rf "$work"
  exec {lock}>&-
  say "$name $ver: built in $(cat "$prefix/.build-seconds") s"
}

wait_quietly() {  # wait_quietly PID SECONDS: true once PID has ended
  local i
  for ((i = 0; i < $2; i++)); do
    kill -0 "$1" 2>/dev/null || return 0
    sleep 1
  done
  return 1
}

# Boost is used as Debian ships its headers: a prefix holding only them, so the
# cross compiler never sees the rest of /usr/include.
boost_headers() {
  local p="$WIN/boost"
  [ -L "$p/include/boost" ] && return 0
  mkdir -p "$p/include"
  ln -sfn /usr/include/boost "$p/include/boost"
}

mkdir -p "$WIN"
cross_env
boost_headers
for n in ${*:-$ALL}; do build_one "$n"; done
