#include "platform/http/client.h"

#include <mutex>

#include <curl/curl.h>

#include "platform/http/curl_transport.h"
#include "platform/os/env.h"
#include "platform/base/strings.h"
#include "platform/net/url.h"

namespace platform::http {
namespace {

constexpr int kMaxRedirects = 10;

// Control characters other than tab would let a value start a new field.
bool ValidHeaderValue(std::string_view v) {
  for (unsigned char c : v) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

// "Get", "Post": the method as the first word of a request's error.
std::string OpWord(std::string_view method) {
  std::string op = ToLowerASCII(method);
  if (!op.empty()) op[0] = static_cast<char>(method[0]);
  return op;
}

// The URL for messages: a password in it becomes "xxxxx".
std::string Redacted(std::string_view raw) {
  size_t start = raw.find("//");
  if (start == std::string_view::npos) return std::string(raw);
  start += 2;
  size_t end = raw.find_first_of("/?#", start);
  std::string_view authority =
      raw.substr(start, end == std::string_view::npos ? raw.npos : end - start);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(raw);
  size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(raw);
  std::string out(raw.substr(0, start + colon + 1));
  out += "xxxxx";
  out += raw.substr(start + at);
  return out;
}

Error RequestError(std::string_view method, std::string_view url, const Error& cause) {
  return cause.Wrap(OpWord(method) + " " + Quote(Redacted(url)));
}

// Whether credentials may follow a redirect from parent to sub: the same
// host, or a subdomain of it when sub is a name (not an IP literal).
bool IsDomainOrSubdomain(std::string_view sub, std::string_view parent) {
  if (EqualFoldASCII(sub, parent)) return true;
  if (sub.find_first_of(":%") != std::string_view::npos) return false;
  if (sub.size() <= parent.size()) return false;
  return EqualFoldASCII(sub.substr(sub.size() - parent.size()), parent) &&
         sub[sub.size() - parent.size() - 1] == '.';
}

bool IsSensitiveHeader(std::string_view name) {
  return EqualFoldASCII(name, "Authorization") || EqualFoldASCII(name, "Www-Authenticate") ||
         EqualFoldASCII(name, "Cookie") || EqualFoldASCII(name, "Cookie2");
}

// Resolves a Location value against the URL that answered.
Result<std::string> ResolveLocation(const std::string& base, const std::string& location) {
  CURLU* u = curl_url();
  if (u == nullptr) return Fail("out of memory");
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, base.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc == CURLUE_OK) {
    rc = curl_url_set(u, CURLUPART_URL, location.c_str(),
                      CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE);
  }
  char* out = nullptr;
  if (rc == CURLUE_OK) rc = curl_url_get(u, CURLUPART_URL, &out, 0);
  curl_url_cleanup(u);
  if (rc != CURLUE_OK) {
    return Fail("failed to parse Location header " + Quote(location) + ": " + curl_url_strerror(rc),
                ErrorKind::kInvalid);
  }
  std::string resolved(out);
  curl_free(out);
  return resolved;
}

// Runs a request's close_body once, from whichever thread gets there first.
// Do's own final Close waits for a cancelling thread still inside fn, so the
// caller's body is never touched after Do returns.
class BodyCloser {
 public:
  explicit BodyCloser(std::function<void()> fn) : fn_(std::move(fn)) {}
  void Close() {
    std::lock_guard lock(mu_);
    if (done_) return;
    done_ = true;
    if (fn_) fn_();
  }

 private:
  std::mutex mu_;
  std::function<void()> fn_;
  bool done_ = false;
};

Status CheckRequest(const HttpRequest& request, const net::URL& url) {
  if (!IsToken(request.method)) {
    return Fail("http: invalid method " + Quote(request.method), ErrorKind::kInvalid);
  }
  if (url.scheme != "http" && url.scheme != "https") {
    return Fail("unsupported protocol scheme " + Quote(url.scheme), ErrorKind::kInvalid);
  }
  if (url.host.empty()) return Fail("http: no Host in request URL", ErrorKind::kInvalid);
  for (const auto& [name, value] : request.headers.fields()) {
    if (!IsToken(name)) {
      return Fail("http: invalid header field name " + Quote(name), ErrorKind::kInvalid);
    }
    if (!ValidHeaderValue(value)) {
      return Fail("http: invalid header field value for " + Quote(name), ErrorKind::kInvalid);
    }
  }
  return {};
}

// The client's own time-out, reached while waiting for `when`.
Error TimeoutError(std::string_view when) {
  return Error("context deadline exceeded (client time-out while " + std::string(when) +
                   ")",
               ErrorKind::kDeadlineExceeded);
}

// The request a redirect answer leads to, or nothing when the answer itself
// is the result (not a redirect, no Location, or a 307/308 whose streamed
// body cannot be sent twice). original is the caller's request, hop the one
// that got response; errors name the URL that answered.
Result<std::optional<HttpRequest>> RedirectFrom(const HttpRequest& original, const HttpRequest& hop,
                                                const HttpResponse& response,
                                                const net::URL& initial, const std::string& op,
                                                int redirects) {
  int code = response.status_code;
  bool redirect = code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
  std::string location = response.headers.Get("Location");
  if (!redirect || location.empty()) return std::nullopt;

  // 301/302/303 turn everything but GET and HEAD into a GET without body;
  // 307/308 keep method and body, which a stream cannot give twice.
  bool has_body = hop.body_bytes || (hop.body != nullptr && hop.content_length != 0);
  std::string method = hop.method;
  bool keep_body = true;
  if (code == 307 || code == 308) {
    if (has_body && !hop.body_bytes) return std::nullopt;
  } else {
    keep_body = false;
    if (method != "GET" && method != "HEAD") method = "GET";
  }

  // Errors from here name the URL that answered.
  auto target = ResolveLocation(hop.url, location);
  if (!target) return Fail(RequestError(op, hop.url, target.error()));
  if (redirects + 1 >= kMaxRedirects) {
    return Fail(RequestError(op, hop.url, Error("stopped after 10 redirects")));
  }
  auto next_url = net::ParseURL(*target);
  if (!next_url) return Fail(RequestError(op, hop.url, next_url.error()));
  if (auto st = CheckRequest(hop, *next_url); !st) {
    return Fail(RequestError(op, hop.url, st.error()));
  }

  HttpRequest next = hop;
  // Credentials follow only to the same host or its subdomains.
  next.headers = http::Headers();
  for (const auto& [name, value] : original.headers.fields()) {
    if (IsSensitiveHeader(name) && !IsDomainOrSubdomain(next_url->host, initial.host)) continue;
    next.headers.Add(name, value);
  }
  next.method = method;
  next.url = *target;
  if (!keep_body) {
    next.body_bytes.reset();
    next.body = nullptr;
    next.content_length = -1;
  }
  return next;
}

}  // namespace

HttpClientOptions DefaultTransport() {
  HttpClientOptions options;
  options.proxy.env = net::ProxyEnvironment::FromProcess();
  if (auto f = os::Getenv("SSL_CERT_FILE"); f && !f->empty()) options.ca_file = *f;
  if (auto d = os::Getenv("SSL_CERT_DIR"); d && !d->empty()) options.ca_dir = *d;
  return options;
}

HttpClient DefaultClient() {
  static const HttpClient* client = new HttpClient(DefaultTransport());  // lives for the process
  return *client;
}

HttpClient::HttpClient() : HttpClient(DefaultClient()) {}

HttpClient::HttpClient(const HttpClientOptions& options)
    : transport_(NewCurlTransport(options)),
      timeout_(options.timeout),
      follow_redirects_(options.follow_redirects) {}

HttpClient::HttpClient(std::shared_ptr<HttpTransport> transport, HttpDuration timeout,
                       bool follow_redirects)
    : transport_(std::move(transport)), timeout_(timeout), follow_redirects_(follow_redirects) {}

HttpClient HttpClient::WithTimeout(HttpDuration timeout) const {
  HttpClient copy = *this;
  copy.timeout_ = timeout;
  return copy;
}

HttpClient HttpClient::WithRedirects(bool follow) const {
  HttpClient copy = *this;
  copy.follow_redirects_ = follow;
  return copy;
}

Result<HttpResponse> HttpClient::Do(const ContextPtr& ctx, const HttpRequest& request) const {
  // Shared with the context action, which may still run after Do returns.
  auto closer = std::make_shared<BodyCloser>(request.close_body);
  struct CloseAtEnd {
    BodyCloser& c;
    ~CloseAtEnd() { c.Close(); }
  } close_at_end{*closer};

  HttpRequest hop = request;
  if (hop.method.empty()) hop.method = "GET";
  hop.close_body = nullptr;
  auto url = net::ParseURL(hop.url);
  if (!url) return Fail(RequestError(hop.method, hop.url, url.error()));
  if (auto st = CheckRequest(hop, *url); !st) {
    return Fail(RequestError(hop.method, hop.url, st.error()));
  }
  if (auto err = ctx->Err()) return Fail(*err);

  // The client's time-out is a child context, told apart from the caller's
  // own end when it fires.
  ContextPtr run = timeout_.count() > 0 ? Context::WithTimeout(ctx, timeout_) : ctx;
  uint64_t action = run->OnDone([closer] { closer->Close(); });
  struct RemoveAtEnd {
    const ContextPtr& ctx;
    uint64_t id;
    ~RemoveAtEnd() { ctx->RemoveAction(id); }
  } remove_at_end{run, action};
  auto timed_out = [&] { return run != ctx && run->Done() && !ctx->Done(); };

  const net::URL initial = *url;
  const std::string op = hop.method;  // errors name the first request's method
  for (int redirects = 0;; ++redirects) {
    auto response = transport_->RoundTrip(run, hop);
    if (!response) {
      if (auto err = ctx->Err()) return Fail(*err);
      if (timed_out()) return Fail(RequestError(op, hop.url, TimeoutError("awaiting headers")));
      return Fail(RequestError(op, hop.url, response.error()));
    }
    response->url = hop.url;
    if (response->body_error) {
      if (auto err = ctx->Err()) {
        response->body_error = *err;
      } else if (timed_out()) {
        response->body_error = TimeoutError("reading body");
      }
    }
    if (!follow_redirects_) return response;
    auto next = RedirectFrom(request, hop, *response, initial, op, redirects);
    if (!next) return Fail(next.error());
    if (!*next) return response;
    hop = std::move(**next);
  }
}

Result<HttpRequest> NewRequest(std::string method, std::string url) {
  if (method.empty()) method = "GET";
  if (!IsToken(method)) {
    return Fail("http: invalid method " + Quote(method), ErrorKind::kInvalid);
  }
  auto parsed = net::ParseURL(url);
  if (!parsed) return Fail(parsed.error());
  HttpRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  return request;
}

}  // namespace platform::http
