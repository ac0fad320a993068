#!/usr/bin/env bash
# Installs the given Debian packages that are not installed yet; prints nothing when
# all are there.   scripts/apt-install.sh PACKAGE...
set -euo pipefail
missing=()
for p in "$@"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
((${#missing[@]})) || exit 0
echo "installing from Debian: ${missing[*]}" >&2
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
# apt's own progress, one line per package, so a long install is not silent.
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}" |
  { grep --line-buffered -E '^(Setting up|Get:[0-9]+) ' | sed -u 's/^/  /' >&2 || true; }
