// An HTTP/3 server: QUIC (ngtcp2) with TLS 1.3 (GnuTLS) on one UDP socket,
// HTTP/3 framing (nghttp3), feeding the same Handlers as the HTTP/1.1 and
// HTTP/2 server, with the same streaming bodies, answers and cancellation.
//
// Connections are served on one I/O thread; each request's handler runs on
// a worker thread of its own and reads the body through a blocking reader.
// A stream's flow-control credit goes back to the peer only as the handler
// reads, so a connection buffers at most its windows of body bytes.
//
// What a peer can make the server hold is bounded: connections and
// unfinished handshakes are counted and capped (a datagram that would open
// one more is dropped, and the connection idle the longest makes room),
// handshakes end after handshake_timeout, datagrams that cannot be parsed are
// dropped without an answer, and a connection is closed after idle_timeout
// without a packet from its peer.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/http/handler.h"
#include "platform/http/server.h"

namespace platform::http::h3 {

struct ServerConfig {
  // "host:port"; an empty host listens on every interface, port 0 picks one.
  std::string addr;
  Handler handler;
  // PEM files of the certificate chain and its private key; both required.
  std::string tls_cert_file;
  std::string tls_key_file;
  // Request streams one connection may have open at once (the peer may
  // open no more); also the handlers one connection may run at once.
  size_t max_streams = 100;
  // Flow-control windows: body bytes one stream, and one connection, may
  // have received and the handlers not yet read.
  size_t stream_window = 1 << 20;
  size_t connection_window = 8 << 20;
  // A request head (its fields, each counted with 32 bytes besides name
  // and value) longer than this is answered 431.
  size_t max_header_bytes = 16384;
  // A connection without a packet from its peer for this long is closed.
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(60);
  // A connection whose handshake is not done by then is dropped.
  std::chrono::milliseconds handshake_timeout = std::chrono::seconds(10);
  // Zero means no limit. read_timeout covers a request from its first
  // header to the end of its body; write_timeout runs from the end of the
  // request's header to the end of the answer.
  std::chrono::milliseconds read_timeout{0};
  std::chrono::milliseconds write_timeout{0};
  // Connections, and of them connections still in their handshake.
  size_t max_connections = 4096;
  size_t max_handshakes = 256;
  // Handlers running at once over all connections.
  size_t max_handlers = 4096;
};

// The sizes of the UDP socket's buffers, in bytes, as the system reports
// them once the server has grown them as far as it is allowed to.
struct SocketBuffers {
  int receive = 0;
  int send = 0;
};

class Server {
 public:
  explicit Server(ServerConfig config);
  // Closes the server and waits for running handlers to return.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Loads the TLS files, binds the UDP socket and starts serving in the
  // background. Errors come at once and name the step: "listen udp
  // 127.0.0.1:8443: bind: address already in use", the TLS loader's.
  Status Start();
  // The bound address ("127.0.0.1:41234") and port once started.
  std::string Addr() const;
  int Port() const;
  SocketBuffers Buffers() const;
  // A snapshot of what the server holds; thread-safe. connections counts
  // every QUIC connection, handshakes included.
  ServerStats Stats() const;
  // Starts when needed, then blocks until Shutdown or Close begins and
  // returns ServerClosedError(); a failure to start is returned instead.
  Status Serve();
  // Takes no new connection, tells every peer to open no new request
  // stream, closes connections as their requests end and waits until all
  // are closed (success) or ctx ends (its error); then the rest are closed
  // as Close does.
  Status Shutdown(const ContextPtr& ctx);
  // Takes no new connection, cancels every request's context and closes
  // every connection, telling each peer so (CONNECTION_CLOSE); does not
  // wait for handlers.
  void Close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::http::h3
