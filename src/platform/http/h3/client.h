// An HTTP/3 client transport: each request on a QUIC connection of its own
// over UDP, straight to the URL's host (never through a proxy), behind the
// same HttpTransport interface as the libcurl transport, so an HttpClient
// made on it adds time-outs and the redirect policy as usual.
//
// One connection per request: each exchange runs its own loop on the
// caller's thread, so parallel requests share nothing but the trust store,
// and cancelling or losing one cannot disturb another; a handshake costs
// little next to an upload part.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "platform/http/client.h"

namespace platform::http::h3 {

struct Http3Options {
  // Trusted certificates (PEM): empty means the system store.
  std::string ca_file;
  std::string ca_dir;
  // From the first datagram until the request can be sent.
  HttpDuration handshake_timeout{10000};
  // A connection that hears nothing from the peer this long fails; while a
  // request waits quietly for its answer, keep-alive probes go out at a
  // third of it.
  HttpDuration idle_timeout{60000};
  // Largest answer header section taken (names, values and 32 bytes per
  // field, as HTTP/3 counts it); also announced to the server.
  size_t max_response_header_bytes = 16384;
};

// The defaults, with the trust-store environment (SSL_CERT_FILE,
// SSL_CERT_DIR) read now, as DefaultTransport() reads it.
Http3Options DefaultHttp3Options();

// A transport that sends https URLs over HTTP/3 (ALPN "h3"), verifying the
// server's certificate for the URL's host. Request bodies are read as the
// peer's flow control lets them go, to their declared length; answer bodies
// are kept up to the request's max_response_body. No header compression
// (QPACK without a dynamic table). The trust store is loaded at the first
// request; a failure to load it fails each request. Thread-safe.
std::shared_ptr<HttpTransport> NewHttp3Transport(const Http3Options& options);

}  // namespace platform::http::h3
