#!/usr/bin/env bash
# Installs what is needed, builds, and proves the installation end to end on
# this machine: a proof control plane and a Relay on loopback, two frame
# sequences submitted twice through the Relay, then `proof verify` and
# `probe` (see scripts/prove-install.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh

build/tarnoval-edge version
scripts/prove-install.sh build/tarnoval-edge
