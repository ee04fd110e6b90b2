// TLS for the HTTP server: the context made from PEM files.
#pragma once

#include <string>

#include <boost/asio/ssl/context.hpp>

#include "platform/base/error.h"

namespace platform::http {

// A server context from a PEM certificate chain and a PEM private key:
// TLS 1.2 and later; ALPN picks "h2" when the client offers it, else
// "http/1.1" when offered, so every TLS listener serves both versions. The
// errors read "open <file>: no such file or directory", "tls: failed to load
// certificate <file>: ...", "tls: private key does not match public key".
Result<boost::asio::ssl::context> LoadServerTLS(const std::string& cert_file,
                                                const std::string& key_file);

}  // namespace platform::http
