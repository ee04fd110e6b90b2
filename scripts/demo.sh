#!/usr/bin/env bash
# Installs what is needed, builds, and shows the program working: the version
# line and granting, listing and withdrawing a root in a throw-away state
# directory.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh

bin=build/tarnoval-edge
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export TARNOVAL_AGENT_STATE_DIR="$work/state"
mkdir -p "$work/plates"

set -x
"$bin" version
"$bin" agent roots add --root "plates=$work/plates"
"$bin" agent roots list
"$bin" agent roots remove --id plates
"$bin" agent roots list
