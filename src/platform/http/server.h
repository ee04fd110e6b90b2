// An HTTP/1.1 server over TCP, optionally with TLS, feeding Handlers. A TLS
// listener also speaks HTTP/2 to clients that offer it (ALPN "h2"), with the
// same handlers, limits and shutdown; plain TCP speaks HTTP/1 only.
//
// Connections are served asynchronously on a few I/O threads (accepting, TLS
// handshakes, reading headers, idle keep-alive), so thousands of idle
// connections cost little memory and no threads. Each request's handler runs
// on a worker thread of its own and reads the body through a blocking reader
// that pulls from the connection only as fast as the handler consumes it.
//
// What a peer can make the server hold is bounded: a request that declares a
// body gets its worker only once body bytes arrive (or at once with
// "Expect: 100-continue"), so requests waiting for their body cost a few
// kilobytes each and no thread; a handler waiting for body bytes does not
// count toward max_handlers; all unfinished request heads together hold at
// most max_header_bytes_total; and when descriptors run short, the
// connections idle the longest are closed so that new clients are served.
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
  // A request head (request line and header fields) longer than this, or
  // with one line longer than 64 KiB, is answered 431 at once.
  size_t max_header_bytes = 1 << 20;
  // The memory all unfinished request heads may hold together. A head that
  // outgrows 8 KiB while the others hold this much is answered 431.
  size_t max_header_bytes_total = 64 << 20;
  // Open connections beyond which each new one closes the connection idle
  // the longest; 0 keeps a reserve of 1/8 (at least 32) of the process's
  // open-file limit for handlers' files and upstream connections.
  size_t max_connections = 0;
  // Threads for connection I/O; 0 picks one per core, at most 4.
  int io_threads = 0;
  // Handlers running at once; requests beyond it wait for a free worker. A
  // handler blocked reading its body or writing its answer does not count.
  size_t max_handlers = 4096;
};

// What a server holds at one moment, by its own accounting.
struct ServerStats {
  size_t connections = 0;       // open connections
  size_t idle_connections = 0;  // waiting for a first or next request
  size_t awaiting_body = 0;     // requests whose handler waits for body bytes to start
  size_t handlers = 0;          // handlers started and not yet returned
  size_t read_buffer_bytes = 0; // memory held by the connections' read buffers
  size_t header_bytes = 0;      // of which unfinished request heads hold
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
  // A snapshot of what the server holds; thread-safe.
  ServerStats Stats() const;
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
