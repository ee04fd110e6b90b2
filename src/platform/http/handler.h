// The server side of HTTP as handlers see it, whatever carried the request
// (HTTP/1.1 over TCP or TLS, HTTP/2 over TLS, HTTP/3 over QUIC). A handler
// gets a Request with a streaming body and answers through a ResponseWriter;
// it never learns the transport. Every request runs on its own thread, so
// handlers may block.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/http/headers.h"
#include "platform/base/io.h"

namespace platform::http {

struct Request {
  std::string method;     // as sent, e.g. "GET"
  std::string target;     // the raw request target, e.g. "/a%20b?x=1"
  std::string path;       // decoded path, e.g. "/a b"
  std::string raw_path;   // path with its escapes, e.g. "/a%20b"
  std::string raw_query;  // after '?', without it
  std::string proto;      // "HTTP/1.1", "HTTP/1.0", "HTTP/2.0" or "HTTP/3"
  std::string host;       // Host header (or :authority)
  Headers headers;
  // The body length when known before reading (0 for no body); nullopt when
  // the sender did not declare one (chunked).
  std::optional<int64_t> content_length;
  std::string remote_addr;  // "ip:port" of the peer
  bool tls = false;
  // Ends when the peer goes away, when the handler returns, or when the
  // server is closed (after a graceful shutdown ran out of time).
  ContextPtr context;
  // The body: blocking, back-pressured (the peer is read only as fast as the
  // handler reads), never null. Read returns 0 at the end of the body and
  // fails with "unexpected EOF" when the peer leaves early.
  Reader* body = nullptr;
  // Wildcard values set by the router.
  std::vector<std::pair<std::string, std::string>> path_values;

  // The value the router matched for {name} or {name...}; "" when none.
  std::string PathValue(std::string_view name) const;
  // The first decoded value of a query parameter; "" when absent.
  std::string QueryValue(std::string_view key) const;
};

// How a handler answers. Not thread-safe: only the handler's thread uses it,
// and only until the handler returns.
//
// Body framing: a Content-Length set in headers() before the first body byte
// declares the length (writing more fails); otherwise an answer that the
// handler writes entirely before returning, up to a small buffer, is sent
// with its Content-Length, and a longer one is streamed (chunked on HTTP/1.1).
// Answers to HEAD requests carry the headers only.
class ResponseWriter : public Writer {
 public:
  // Answer headers; changes after the header is sent have no effect.
  virtual Headers& headers() = 0;
  // Sets the status (200..599); only the first call counts. The status line
  // and headers go out with the first body bytes, a Flush, or the end.
  virtual void WriteHeader(int status) = 0;
  // Writes body bytes, calling WriteHeader(200) first when needed. Blocks
  // while the peer is slow; fails once the peer is gone.
  Status Write(std::string_view data) override = 0;
  // Sends the header and everything buffered so far.
  virtual Status Flush() = 0;
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

// "http: request body too large" (kTooLarge).
Error BodyTooLargeError();
// "http: server closed" (kClosed): what Serve returns after a shutdown.
Error ServerClosedError();

// A body reader that fails with BodyTooLargeError once more than limit bytes
// would be read, and at the first Read when the declared length is already
// above the limit.
class MaxBytesReader : public Reader {
 public:
  MaxBytesReader(Reader& src, int64_t limit, std::optional<int64_t> declared = std::nullopt)
      : src_(src), remaining_(limit), declared_(declared) {}
  Result<size_t> Read(std::span<char> buf) override;

 private:
  Reader& src_;
  int64_t remaining_;
  std::optional<int64_t> declared_;
  bool over_ = false;
};

// A handler that sees its request body limited to limit bytes.
Handler MaxBytes(int64_t limit, Handler next);

// A plain-text error answer: Content-Type "text/plain; charset=utf-8",
// "X-Content-Type-Options: nosniff", any Content-Length removed, status, then
// text and a line feed.
void WriteError(ResponseWriter& w, std::string_view text, int status);

// The reason phrase of a status ("Not Found"); "" for an unknown code.
std::string_view StatusText(int status);

// Splits an origin-form ("/p?q") or absolute-form ("http://h/p?q") target
// into req.path, raw_path and raw_query; "*" gives path "*". Fails on a
// target of another form or a path with a bad %-escape.
Status SetTarget(Request& req, std::string_view target);

// Decodes %XX escapes; fails on a malformed one.
Result<std::string> PathUnescape(std::string_view s);

}  // namespace platform::http
