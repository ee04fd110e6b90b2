#!/usr/bin/env bash
# Installs the Debian 12 packages needed to build and test tarnoval-edge,
# and the npm packages of the tests' object-storage peer (tests/peers).
# Idempotent: when everything is present it only checks and returns.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  # toolchain
  g++ cmake ninja-build pkg-config git ca-certificates
  # libraries
  libboost1.74-dev libcurl4-openssl-dev libssl-dev libgnutls28-dev
  libngtcp2-dev libngtcp2-crypto-gnutls-dev libnghttp3-dev libnghttp2-dev
  libzip-dev nlohmann-json3-dev libre2-dev libfmt-dev zlib1g-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # real peers used by the tests
  curl unzip zip python3 tinyproxy nghttp2-server nghttp2-client ngtcp2-client ngtcp2-server
  openssl
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
# Node.js runs the object-storage peer; a Node.js that came from elsewhere
# (with its own npm) is used as it is.
if ! command -v node >/dev/null; then missing+=(nodejs); fi
if ! command -v npm >/dev/null; then missing+=(npm); fi

if ((${#missing[@]} > 0)); then
  echo "installing: ${missing[*]}"
  sudo_cmd=()
  if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -q
  "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The peer's packages, exactly as locked; installed again only when the lock
# file changed since the last install.
peers=tests/peers
stamp=$peers/node_modules/.installed-lock-sha256
lock_sum=$(sha256sum "$peers/package-lock.json" | cut -d' ' -f1)
if [[ ! -f $stamp || $(cat "$stamp") != "$lock_sum" ]]; then
  echo "installing the npm packages of $peers"
  (cd "$peers" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)
  echo "$lock_sum" >"$stamp"
fi
