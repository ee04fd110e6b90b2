// QUIC building blocks shared by the HTTP/3 client and server: ngtcp2's
// clock, randomness and connection IDs, the crypto callbacks that
// ngtcp2_crypto_gnutls supplies, GnuTLS credentials and sessions, and UDP
// sockets. Internal to platform/http.
#pragma once

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/error.h"

namespace platform::http::h3 {

// The protocol identifier that ALPN carries for HTTP/3.
inline constexpr std::string_view kAlpn = "h3";

// TLS 1.3 only, the cipher suites QUIC defines, and no middlebox
// compatibility mode (QUIC carries no ChangeCipherSpec).
inline constexpr char kTlsPriority[] =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:"
    "+CHACHA20-POLY1305:+AES-128-CCM:%DISABLE_TLS13_COMPAT_MODE";

// Length of the connection IDs this side chooses.
inline constexpr size_t kConnectionIDLength = 18;

// ngtcp2's clock: nanoseconds of the monotonic clock (platform::Clock).
ngtcp2_tstamp Now();
// An ngtcp2 time as a point on platform::Clock; UINT64_MAX ("no timer")
// is Clock::time_point::max().
Clock::time_point ToTimePoint(ngtcp2_tstamp ts);

// n bytes from the platform's secure random source.
void FillRandom(uint8_t* dest, size_t n);
// A random connection ID of n bytes (NGTCP2_MIN_CIDLEN to NGTCP2_MAX_CIDLEN).
ngtcp2_cid RandomConnectionID(size_t n = kConnectionIDLength);

enum class Side { kClient, kServer };
// The callbacks every connection of a side takes from ngtcp2_crypto
// (initial keys, packet protection, key updates, retries, version
// negotiation, path challenges) plus random numbers and new connection IDs
// with random stateless-reset tokens. The caller adds its stream callbacks.
ngtcp2_callbacks CryptoCallbacks(Side side);

// "quic: " and ngtcp2's text for a library error code.
Error QuicError(int liberr);
// "tls: " and GnuTLS's text for an error code.
Error TlsError(int code);
// A QUIC or HTTP/3 error code as written in messages: "0x10c".
std::string CodeText(uint64_t code);

// Certificate credentials, shared read-only by every session made from
// them (GnuTLS allows that across threads).
using Credentials = std::shared_ptr<std::remove_pointer_t<gnutls_certificate_credentials_t>>;

// Credentials that trust ca_file and ca_dir (PEM), or the system's trusted
// certificates when both are empty. A file that cannot be read or holds no
// certificate is an error naming it; a folder that is not there adds
// nothing, as for the HTTP client.
Result<Credentials> TrustCredentials(const std::string& ca_file, const std::string& ca_dir);

using TlsSession = std::unique_ptr<std::remove_pointer_t<gnutls_session_t>, void (*)(gnutls_session_t)>;

// A QUIC session of either side (flags for gnutls_init): TLS 1.3 only, ALPN
// "h3" required, creds its certificates. conn_ref must outlive the session;
// ngtcp2 finds its connection through it.
Result<TlsSession> NewTlsSession(unsigned flags, const Credentials& creds,
                                 ngtcp2_crypto_conn_ref* conn_ref);

// A client session for QUIC: TLS 1.3, ALPN "h3", the peer's certificate
// verified against creds and against host (a name, or an IP literal matched
// against the certificate's IP addresses), the server name sent for names
// only. host and conn_ref must outlive the session; ngtcp2 finds its
// connection through conn_ref.
Result<TlsSession> NewClientTlsSession(const Credentials& creds, const std::string& host,
                                       ngtcp2_crypto_conn_ref* conn_ref);

// Why a handshake failed, in words: the certificate check's verdict when
// that is what failed, else the library error.
Error HandshakeError(gnutls_session_t session, int liberr);

}  // namespace platform::http::h3
