/*
 * Supplies what ngtcp2 asks of its host (clock, random bytes, connection IDs and the ngtcp2_crypto
 * callbacks) and builds GnuTLS credentials and QUIC TLS sessions. A client first gets credentials
 * from TrustCredentials, then a session from NewClientTlsSession, which builds on NewTlsSession
 * and ties in conn_ref. That session verifies the peer during the handshake, and after a failed
 * handshake HandshakeError reads the verdict it left behind. Errors carry a "quic: " or "tls: "
 * prefix over the library's own text.
 */
#include "platform/http/h3/quic.h"

#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <cinttypes>
#include <limits>
#include <cstdio>

#include "platform/base/crypto.h"
#include "platform/base/strings.h"
#include "platform/net/ip.h"

namespace platform::http::h3 {
namespace {

// ngtcp2's rand callback ignores its context and draws from FillRandom.
void RandomCallback(uint8_t* dest, size_t n, const ngtcp2_rand_ctx*) { FillRandom(dest, n); }

// Each new ID is n random bytes with a random stateless reset token. Returning 0 tells ngtcp2 it
// succeeded.
int NewConnectionIDCallback(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t n, void*) {
  *cid = RandomConnectionID(n);
  FillRandom(token, NGTCP2_STATELESS_RESET_TOKENLEN);
  return 0;
}

}  // namespace

// The count is taken from Clock's own epoch, so only differences and comparisons with other ngtcp2
// times carry meaning.
ngtcp2_tstamp Now() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
          .count());
}

Clock::time_point ToTimePoint(ngtcp2_tstamp ts) {
  // UINT64_MAX, ngtcp2's "no timer", and anything past the clock's range.
  if (ts > static_cast<ngtcp2_tstamp>(std::numeric_limits<int64_t>::max())) {
    return Clock::time_point::max();
  }
  // This is the inverse of Now: nanoseconds back to Clock's duration.
  return Clock::time_point(
      std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(ts)));
}

void FillRandom(uint8_t* dest, size_t n) { RandomBytes(dest, n); }

ngtcp2_cid RandomConnectionID(size_t n) {
  // The ID is zeroed first, so bytes past n stay zero.
  ngtcp2_cid cid{};
  cid.datalen = n;
  FillRandom(cid.data, n);
  return cid;
}

ngtcp2_callbacks CryptoCallbacks(Side side) {
  ngtcp2_callbacks cb{};
  // The client needs initial keys and Retry handling, the server the decoding of a client's first
  // Initial. The rest is shared by both sides.
  if (side == Side::kClient) {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  } else {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  // These two come from this file rather than from ngtcp2_crypto.
  cb.rand = RandomCallback;
  cb.get_new_connection_id = NewConnectionIDCallback;
  return cb;
}

Error QuicError(int liberr) { return Error(std::string("quic: ") + ngtcp2_strerror(liberr)); }

Error TlsError(int code) { return Error(std::string("tls: ") + gnutls_strerror(code)); }

std::string CodeText(uint64_t code) {
  char buf[24];
  // 24 bytes hold "0x", 16 hex digits and the terminator, e.g. UINT64_MAX gives
  // "0xffffffffffffffff".
  std::snprintf(buf, sizeof buf, "0x%" PRIx64, code);
  return buf;
}

Result<Credentials> TrustCredentials(const std::string& ca_file, const std::string& ca_dir) {
  gnutls_certificate_credentials_t raw = nullptr;
  if (int rv = gnutls_certificate_allocate_credentials(&raw); rv < 0) return Fail(TlsError(rv));
  // The credentials are owned from here on, so each later failure return frees them.
  Credentials creds(raw, gnutls_certificate_free_credentials);
  // System trust is used only when neither source is given; once a file or folder is named, the
  // system's certificates are not added.
  if (ca_file.empty() && ca_dir.empty()) {
    int rv = gnutls_certificate_set_x509_system_trust(raw);
    if (rv < 0) return Fail(TlsError(rv).Wrap("load system trusted certificates"));
    return creds;
  }
  if (!ca_file.empty()) {
    int rv = gnutls_certificate_set_x509_trust_file(raw, ca_file.c_str(), GNUTLS_X509_FMT_PEM);
    // The call returns how many certificates it loaded, so 0 becomes an error and a file without
    // certificates fails instead of trusting nothing.
    if (rv == 0) rv = GNUTLS_E_NO_CERTIFICATE_FOUND;
    if (rv < 0) return Fail(TlsError(rv).Wrap("load trusted certificates from " + Quote(ca_file)));
  }
  if (!ca_dir.empty()) {
    // Only a negative result fails here; a count of zero is accepted.
    int rv = gnutls_certificate_set_x509_trust_dir(raw, ca_dir.c_str(), GNUTLS_X509_FMT_PEM);
    if (rv < 0) return Fail(TlsError(rv).Wrap("load trusted certificates from " + Quote(ca_dir)));
  }
  return creds;
}

Result<TlsSession> NewTlsSession(unsigned flags, const Credentials& creds,
                                 ngtcp2_crypto_conn_ref* conn_ref) {
  gnutls_session_t raw = nullptr;
  if (int rv = gnutls_init(&raw, flags); rv < 0) return Fail(TlsError(rv));
  // The session is owned from here on, so every failure below deinitialises it.
  TlsSession session(raw, gnutls_deinit);
  bool server = (flags & GNUTLS_SERVER) != 0;
  // The GNUTLS_SERVER bit in flags chooses the server or client preparation.
  if ((server ? ngtcp2_crypto_gnutls_configure_server_session(raw)
              : ngtcp2_crypto_gnutls_configure_client_session(raw)) != 0) {
    return Fail("tls: cannot prepare a QUIC session");
  }
  if (int rv = gnutls_priority_set_direct(raw, kTlsPriority, nullptr); rv < 0) {
    return Fail(TlsError(rv));
  }
  // conn_ref becomes the session's user pointer, through which the ngtcp2_crypto hooks reach the
  // connection.
  gnutls_session_set_ptr(raw, conn_ref);
  if (int rv = gnutls_credentials_set(raw, GNUTLS_CRD_CERTIFICATE, creds.get()); rv < 0) {
    return Fail(TlsError(rv));
  }
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(kAlpn.data())),
                      static_cast<unsigned>(kAlpn.size())};
  // Only "h3" is offered, and GNUTLS_ALPN_MANDATORY makes the handshake fail when the peer does
  // not agree on it.
  if (int rv = gnutls_alpn_set_protocols(raw, &alpn, 1, GNUTLS_ALPN_MANDATORY); rv < 0) {
    return Fail(TlsError(rv));
  }
  return session;
}

Result<TlsSession> NewClientTlsSession(const Credentials& creds, const std::string& host,
                                       ngtcp2_crypto_conn_ref* conn_ref) {
  auto session = NewTlsSession(GNUTLS_CLIENT, creds, conn_ref);
  if (!session) return session;
  gnutls_session_t raw = session->get();
  // Server names go in SNI; IP literals are checked against the
  // certificate's IP addresses instead.
  if (!net::ParseIP(host)) {
    if (int rv = gnutls_server_name_set(raw, GNUTLS_NAME_DNS, host.data(), host.size()); rv < 0) {
      return Fail(TlsError(rv));
    }
  }
  // Verification of chain and host runs inside the handshake, so a bad certificate fails it, and
  // HandshakeError later reads the resulting status.
  gnutls_session_set_verify_cert(raw, host.c_str(), 0);
  return session;
}

Error HandshakeError(gnutls_session_t session, int liberr) {
  // A non-zero status means the certificate check rejected the peer. It is reported in preference
  // to liberr, which would only say that the handshake failed.
  unsigned status = gnutls_session_get_verify_cert_status(session);
  if (status != 0) {
    gnutls_datum_t text{};
    std::string message = "tls: failed to verify certificate";
    // If the status cannot be printed, the message stays the generic one.
    if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &text, 0) == 0) {
      message += ": ";
      // GnuTLS allocated the text, so it is trimmed, copied and then released with gnutls_free.
      message += TrimSpace(std::string_view(reinterpret_cast<char*>(text.data), text.size));
      gnutls_free(text.data);
    }
    return Error(std::move(message));
  }
  return QuicError(liberr).Wrap("handshake");
}

}  // namespace platform::http::h3
