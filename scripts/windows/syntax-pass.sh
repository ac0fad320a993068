#!/usr/bin/env bash
# Compiles every source of src/ with the mingw compiler, flags as the Windows build
# gives them, syntax only, and tells which pass and where each other one stops
# first: what is left to put behind the platform layer. Needs a configured Windows
# build (make windows).   scripts/windows/syntax-pass.sh [BUILD_DIR]
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build-windows}
db="$build/compile_commands.json"
[ -f "$db" ] || { echo "syntax-pass.sh: no $db; run make windows first" >&2; exit 2; }
# The flags of one source of the core library, which sees every library's headers.
flags=$(python3 - "$db" "$root/src/main.cpp" <<'PY'
import json, shlex, sys
for entry in json.load(open(sys.argv[1])):
    if entry["file"] == sys.argv[2]:
        args = shlex.split(entry["command"])[1:]
        out, skip = [], False
        for a in args:
            if skip: skip = False; continue
            if a in ("-o", "-c", "-MF", "-MT", "-MQ"): skip = True; continue
            if a in ("-MD",) or a == entry["file"]: continue
            out.append(a)
        print(shlex.join(out)); break
PY
)
[ -n "$flags" ] || { echo "syntax-pass.sh: src/main.cpp is not in $db" >&2; exit 2; }
pass=0 fail=0
cd "$build"
while read -r f; do
  rel=${f#"$root"/}
  if out=$(eval x86_64-w64-mingw32-g++-posix $flags -fsyntax-only "$f" 2>&1); then
    pass=$((pass + 1))
  else
    fail=$((fail + 1))
    echo "FAIL $rel: $(grep -m1 -E 'error' <<<"$out" | sed "s|$root/||g" | cut -c1-160)"
  fi
done < <(find "$root/src" -name '*.cpp' ! -name '*_posix.cpp' | sort)
echo "syntax pass under mingw: $pass passed, $fail failed"
