// The libcurl transport behind HttpClient. Internal to platform.
#pragma once

#include <memory>

#include "platform/http/client.h"

namespace platform::http {

// A transport with its own pool of connections, made from the transport
// fields of options (time-out and redirect policy are the client's).
//
// Pool: each request borrows an idle (curl multi, easy) pair, preferring one
// that last talked to the same origin through the same proxy, so its kept-alive
// connection is reused; at most max_idle_connections pairs (one connection
// each) stay idle, each closed after idle_connection_timeout. DNS answers and
// TLS sessions are shared between pairs. Concurrent requests never share a
// connection (no HTTP/2 multiplexing across requests).
//
// Limits curl lets us keep: connect_timeout covers DNS, TCP, proxy and TLS
// set-up together; tls_handshake_timeout is watched by the transfer loop from
// the first TLS record (seen through curl's debug hook) until the request can
// be sent.
std::shared_ptr<HttpTransport> NewCurlTransport(const HttpClientOptions& options);

}  // namespace platform::http
