#!/usr/bin/env bash
# TLS in the Windows build, under Wine: `relay gateway` serves HTTPS from PEM
# files and offers HTTP/2 by ALPN (Linux curl is the peer); the Windows
# client trusts SSL_CERT_FILE and SSL_CERT_DIR, and without them only the
# Windows certificate store, which does not hold the test CA; with `--quic`
# the gateway answers HTTP/3 on the same port number (Linux gtlsclient is
# the peer).
#
# Usage: scripts/windows-tls-check.sh [program]  (default scripts/wine-edge.sh)
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${1:-scripts/wine-edge.sh}
work=$(mktemp -d "${TMPDIR:-/tmp}/tarnoval-tls-check.XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "TLS check failed: $1" >&2
  [[ -s $work/gateway.log ]] && sed 's/^/  gateway: /' "$work/gateway.log" >&2
  exit 1
}

# A test CA and a certificate for 127.0.0.1 signed by it.
(
  cd "$work"
  openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=Test-CA
  openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=127.0.0.1
  echo "subjectAltName=IP:127.0.0.1" >ext
  openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem \
    -days 2 -extfile ext
  mkdir certs && cp ca.pem certs/ && openssl rehash certs
) >/dev/null 2>&1 || fail "making test certificates"

port=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
"$bin" relay gateway --upstream https://upstream.invalid --listen "127.0.0.1:$port" \
  --tls-cert "$work/server.pem" --tls-key "$work/server.key" --ignore-environment-proxy --quic \
  >"$work/gateway.log" 2>&1 &
pids+=($!)
url=https://127.0.0.1:$port/health
for _ in $(seq 100); do
  curl -fsS --noproxy '*' --cacert "$work/ca.pem" -o /dev/null "$url" 2>/dev/null && break
  sleep 0.1
done
answer=$(curl -sS --noproxy '*' --cacert "$work/ca.pem" --http2 -o /dev/null \
  -w '%{http_code} HTTP/%{http_version}' "$url") || fail "curl could not reach $url"
[[ $answer == "200 HTTP/2" ]] || fail "curl --http2 got $answer"
echo "gateway over TLS: $answer by ALPN"

probe() { env -u SSL_CERT_FILE -u SSL_CERT_DIR "$@" "$bin" probe --reachable "$url"; }
probe SSL_CERT_FILE="$work/ca.pem" >/dev/null || fail "probe with SSL_CERT_FILE"
echo "client trusts SSL_CERT_FILE"
probe SSL_CERT_DIR="$work/certs" >/dev/null || fail "probe with SSL_CERT_DIR"
echo "client trusts SSL_CERT_DIR"
if untrusted=$(probe 2>&1); then fail "probe trusted a CA that is in no store"; fi
grep -q "unable to get local issuer certificate" <<<"$untrusted" || fail "untrusted: $untrusted"
echo "client refuses the test CA with only the system store"

# The HTTP/3 listener takes upload parts only: any other path is answered
# 404, which shows the QUIC handshake, the TLS 1.3 session and HTTP/3.
h3=$(timeout 30 gtlsclient 127.0.0.1 "$port" "$url" --exit-on-all-streams-close --no-quic-dump 2>&1) ||
  fail "gtlsclient: $(tail -n 5 <<<"$h3")"
grep -aq '\[:status: 404\]' <<<"$h3" || fail "no HTTP/3 answer: $(tail -n 5 <<<"$h3")"
echo "gateway over HTTP/3: answered on UDP port $port"
echo "TLS check passed"
