#!/usr/bin/env bash
# Runs build-windows/tarnoval-edge.exe under Wine as if it were the Linux
# program, for scripts that drive it (scripts/prove-install.sh): absolute
# Linux paths in the arguments, alone or after "=", become the same places
# on Wine's Z: drive. Wine ends a process at once on SIGTERM, while the
# program's termination request on Windows is a console control event: so
# SIGTERM and SIGINT are passed on as SIGINT, which Wine raises as Ctrl+C.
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
wine "$root/build-windows/tarnoval-edge.exe" "${args[@]}" <&0 &
child=$!
interrupted=""
trap 'interrupted=yes; kill -INT "$child" 2>/dev/null' TERM INT
status=""
while [[ -z $status ]]; do
  interrupted=""
  wait "$child" && status=0 || status=$?
  # A trapped signal ends the wait early; the child's status comes later.
  [[ -n $interrupted ]] && status=""
done
exit "$status"
