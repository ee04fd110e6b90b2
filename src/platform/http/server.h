// An HTTP/1.1 server over TCP, optionally with TLS, feeding Handlers.
//
// Connections are served asynchronously on a few I/O threads (accepting, TLS
// handshakes, reading headers, idle keep-alive), so thousands of idle
// connections cost little memory and no threads. Each request's handler runs
// on a worker thread of its own and reads the body through a blocking reader
// that pulls from the connection only as fast as the handler consumes it.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/http/handler.h"

namespace platform::http {

struct ServerConfig {
  // "host:port"; an empty host listens on every interface, port 0 picks one.
  std::string addr;
  Handler handler;
  // PEM files; both set means HTTPS.
  std::string tls_cert_file;
  std::string tls_key_file;
  // Zero means no limit. read_header_timeout runs from the connection's
  // start or, on a kept-alive connection, from the first byte of a request;
  // read_timeout covers a whole request including its body; write_timeout
  // runs from the end of the request's header to the end of the answer;
  // idle_timeout limits the wait for the next request (read_timeout when 0).
  std::chrono::milliseconds read_header_timeout{0};
  std::chrono::milliseconds read_timeout{0};
  std::chrono::milliseconds write_timeout{0};
  std::chrono::milliseconds idle_timeout{0};
  size_t max_header_bytes = 1 << 20;
  // Threads for connection I/O; 0 picks one per core, at most 4.
  int io_threads = 0;
  // Handlers running at once; requests beyond it wait for a free worker.
  size_t max_handlers = 4096;
};

class Server {
 public:
  explicit Server(ServerConfig config);
  // Closes the server and waits for running handlers to return.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens, loads the TLS files when configured and starts accepting in the
  // background. Errors come at once and name the address and the step:
  // "listen tcp 127.0.0.1:8080: bind: address already in use".
  Status Start();
  // The bound address ("127.0.0.1:41234") once started.
  std::string Addr() const;
  // The bound TCP port once started (the one picked when the address asked
  // for port 0); 0 before.
  int Port() const;
  // Starts when needed, then blocks until Shutdown or Close begins and
  // returns ServerClosedError(); a failure to start is returned instead.
  Status Serve();
  // Stops accepting, closes idle connections and waits until every active
  // request has finished (success) or ctx ends (its error, e.g. "context
  // deadline exceeded"); requests still running then are left running.
  Status Shutdown(const ContextPtr& ctx);
  // Stops accepting, cancels every request's context and drops every
  // connection; does not wait for handlers.
  void Close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::http
