// HTTP/1.1 and HTTP/2 client: streamed request bodies, capped answers,
// pooled connections, proxies chosen per request, a switchable redirect
// policy, per-request time-outs and cancellation by context. A client is a
// cheap value: copies share one transport (pool, proxy and TLS settings) and
// may differ in time-out and redirect policy.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/http/headers.h"
#include "platform/base/io.h"
#include "platform/net/proxy.h"

namespace platform::http {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  // Host, Content-Length, Transfer-Encoding and Trailer set here are ignored:
  // the client writes them itself.
  http::Headers headers;

  // The body, one of:
  //  - body_bytes: held by the request; re-sent when a 307/308 redirect is
  //    followed;
  //  - body: a stream read once, not owned; content_length bytes are declared
  //    (-1: unknown, sent chunked over HTTP/1.1). A stream that ends early or
  //    runs past the declared length, or whose Read fails, fails the request
  //    with that error. A 307/308 answer to a streamed request is returned,
  //    not followed. The stream is read only while Do runs.
  // POST, PUT and PATCH without a body declare Content-Length: 0.
  std::optional<std::string> body_bytes;
  Reader* body = nullptr;
  int64_t content_length = -1;
  // Called exactly once when Do is done with the body, on every outcome, and
  // early (from the cancelling thread, possibly while Read blocks) when the
  // request's context ends. Lets a pipe's writer stop: set it to
  // [&] { pipe.CloseRead(); }. Must be thread-safe and must not block.
  std::function<void()> close_body;

  // Answer bytes kept in HttpResponse::body; see body_truncated.
  size_t max_response_body = 1 << 20;
};

struct HttpResponse {
  int status_code = 0;
  // Code and standard reason phrase (http::StatusText), "409 Conflict"; the
  // peer's phrase only for codes without a standard one.
  std::string status;
  std::string proto;  // "HTTP/1.1", "HTTP/2.0"
  http::Headers headers;
  // The first max_response_body bytes of the answer body.
  std::string body;
  // The answer was longer than max_response_body: the rest was not read and
  // the connection was closed. Not an error.
  bool body_truncated = false;
  // Reading the body failed after the status and headers had come (cut
  // connection, cancellation, time-out): body holds what came before. Check
  // it before trusting body.
  std::optional<Error> body_error;
  std::string url;  // the URL that gave this answer (after redirects)
};

// One exchange with a server: no redirects, no client time-out. An
// implementation returns the context's error when ctx ends before the
// answer's headers, and puts later failures into body_error. Thread-safe.
// The curl transport behind HttpClient is one; an HTTP/3 transport can be
// another.
class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  // The body is body_bytes, or body with content_length; close_body is
  // HttpClient's business.
  virtual Result<HttpResponse> RoundTrip(const ContextPtr& ctx, const HttpRequest& request) = 0;
};

// Named apart from the option parser's Duration (nanoseconds) so both headers
// can be included together.
using HttpDuration = std::chrono::milliseconds;

struct HttpClientOptions {
  // Transport: shared by every copy of a client made from these options.
  HttpDuration connect_timeout{30000};  // DNS, TCP and TLS set-up together
  HttpDuration keep_alive{30000};       // TCP keep-alive idle time and interval
  // Limit on the TLS handshake alone, from its first record until the request
  // can be sent (proxy CONNECT exchanges are not counted).
  HttpDuration tls_handshake_timeout{10000};
  // Trusted certificates: empty means the system store. DefaultTransport()
  // fills them from SSL_CERT_FILE and SSL_CERT_DIR when set.
  std::string ca_file;
  std::string ca_dir;
  int max_idle_connections = 100;  // kept open between requests; 0 = no limit
  HttpDuration idle_connection_timeout{90000};
  // Wait for "100 Continue" when the request carries Expect: 100-continue
  // (never added by the client itself).
  HttpDuration expect_continue_timeout{1000};
  bool http2 = true;  // HTTP/2 over TLS when the server offers it
  net::ProxyConfig proxy;

  // Client policy: may differ between copies that share one transport.
  HttpDuration timeout{0};  // whole request, body and answer included; 0 = none
  // At most 10 redirects. 301, 302 and 303 turn a request other than GET or
  // HEAD into a GET without body; 307 and 308 keep method and body. The
  // caller's headers go along, credentials (Authorization, Cookie, ...) only
  // to the same host or its subdomains.
  bool follow_redirects = true;
};

// The default transport's settings, with the proxy and trust-store
// environment (HTTP_PROXY, HTTPS_PROXY, NO_PROXY, SSL_CERT_FILE,
// SSL_CERT_DIR) read now; no time-out; redirects followed.
HttpClientOptions DefaultTransport();

// A client value: copies share one connection pool. Thread-safe.
class HttpClient {
 public:
  // The process-wide default client (DefaultClient()).
  HttpClient();
  // A client with its own pool, built on libcurl.
  explicit HttpClient(const HttpClientOptions& options);
  HttpClient(std::shared_ptr<HttpTransport> transport, HttpDuration timeout, bool follow_redirects);

  // Sends the request and reads the answer's status, headers and up to
  // max_response_body bytes of its body. Errors:
  //  - the caller's context ended: that context's error, unchanged
  //    ("context canceled", "context deadline exceeded");
  //  - a bad method, URL or header, a transport failure or a failed request
  //    body: the method with only its first letter in upper case, the quoted
  //    URL (password hidden), then the cause, e.g. `Post "https://x/y":
  //    Couldn't connect to server: ...` (curl's wording) or `Put
  //    "https://x/y": io: read/write on closed pipe`; the cause's kind is
  //    kept;
  //  - the client's own time-out: kind kDeadlineExceeded, `Get "https://x":
  //    context deadline exceeded (client time-out while awaiting headers)`.
  // Any status code is a success here. A redirect that is not followed (policy
  // off, no Location, 307/308 with a streamed body) is the answer.
  Result<HttpResponse> Do(const ContextPtr& ctx, const HttpRequest& request) const;

  // Copies sharing this client's pool.
  HttpClient WithTimeout(HttpDuration timeout) const;
  HttpClient WithRedirects(bool follow) const;

  HttpDuration timeout() const { return timeout_; }
  bool follow_redirects() const { return follow_redirects_; }
  const std::shared_ptr<HttpTransport>& transport() const { return transport_; }

 private:
  std::shared_ptr<HttpTransport> transport_;
  HttpDuration timeout_{0};
  bool follow_redirects_ = true;
};

// A shared client on DefaultTransport(): environment proxies, no time-out,
// redirects followed. Built on first use.
HttpClient DefaultClient();

// A request whose method is a token (empty means GET) and whose URL parses
// (its error returned unchanged); Do checks the rest.
Result<HttpRequest> NewRequest(std::string method, std::string url);


}  // namespace platform::http
