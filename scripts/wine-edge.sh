#!/usr/bin/env bash
# Runs build-windows/tarnoval-edge.exe under Wine as if it were the Linux
# program, for scripts that drive it (scripts/prove-install.sh): absolute
# Linux paths in the arguments, alone or after "=", become the same places
# on Wine's Z: drive.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
args=()
for a in "$@"; do
  if [[ $a == /* ]]; then a="Z:$a"; fi
  a=${a//=\//=Z:\/}
  args+=("$a")
done
export WINEPREFIX=${WINEPREFIX:-$root/build-windows/wine}
export WINEDEBUG=${WINEDEBUG:--all}
exec wine "$root/build-windows/tarnoval-edge.exe" "${args[@]}"
