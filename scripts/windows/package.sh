#!/usr/bin/env bash
# hollowmere-backend-<version>-windows-x64.zip from a Windows build directory: the
# service, its extraction helper and every DLL they load, side by side (Windows
# looks for a program's DLLs beside it first).
#   scripts/windows/package.sh BUILD_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$1
version=$(sed -n 's/.*kVersion = "\([0-9.]*\)".*/\1/p' "$root/src/version.hpp")
name="hollowmere-backend-$version-windows-x64"
stage="$build/package/$name"
rm -rf "$stage" "$build/$name.zip"
mkdir -p "$stage"
cp "$build/hollowmere-backend.exe" "$build/hollowmere-extract.exe" "$stage/"
cp "$("$here/setup-llama.sh" --prefix)"/bin/*.dll "$stage/"
cp "$("$here/setup-sqlite-vec.sh" --path)" "$stage/vec0.dll"
cp "$("$here/setup-llama.sh" --prefix)/LICENSE" "$stage/LICENSE.llama.cpp"
# Every DLL an executable names must be here or be Windows' own.
missing=$(for f in "$stage"/*.exe "$stage"/*.dll; do x86_64-w64-mingw32-objdump -p "$f" | sed -n 's/^\tDLL Name: //p'; done |
  sort -fu | while read -r dll; do
    ls "$stage" | grep -qix "$dll" && continue
    case "${dll,,}" in
      kernel32.dll | user32.dll | advapi32.dll | ws2_32.dll | mswsock.dll | bcrypt.dll | crypt32.dll | \
        secur32.dll | rpcrt4.dll | winmm.dll | shell32.dll | ole32.dll | iphlpapi.dll | userenv.dll | \
        ntdll.dll | msvcrt.dll | ucrtbase.dll | api-ms-win-*.dll | msvcp140*.dll | vcruntime140*.dll | \
        vulkan-1.dll | dbghelp.dll | normaliz.dll | wldap32.dll | gdi32.dll) ;;
      *) echo "$dll" ;;
    esac
  done)
if [ -n "$missing" ]; then
  echo "package.sh: DLLs named by the program but not shipped: $missing" >&2
  exit 1
fi
(cd "$build/package" && zip -qr "../$name.zip" "$name")
echo "$build/$name.zip"
