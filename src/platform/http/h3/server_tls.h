// TLS for the HTTP/3 server: GnuTLS credentials from the PEM files the TCP
// listener uses, and a QUIC server session per connection.
#pragma once

#include <ngtcp2/ngtcp2_crypto.h>

#include <string>

#include "platform/base/error.h"
#include "platform/http/h3/quic.h"

namespace platform::http::h3 {

// Credentials from a PEM certificate chain and a PEM private key. The
// errors read as the TCP listener's: "open <file>: no such file or
// directory", "tls: failed to load certificate <file>: ...", "tls: failed to
// load private key <file>: ...", "tls: private key does not match public
// key".
Result<Credentials> LoadServerCredentials(const std::string& cert_file,
                                          const std::string& key_file);

// A server session for QUIC: TLS 1.3 only, ALPN "h3" required (a client
// that does not offer it fails the handshake), no session tickets and so
// no early data. conn_ref must outlive the session; ngtcp2 finds its
// connection through it.
Result<TlsSession> NewServerTlsSession(const Credentials& creds,
                                       ngtcp2_crypto_conn_ref* conn_ref);

}  // namespace platform::http::h3
