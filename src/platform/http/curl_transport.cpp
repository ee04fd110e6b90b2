#include "platform/http/curl_transport.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/http/handler.h"
#include "platform/http/outgoing.h"
#include "platform/base/strings.h"
#include "platform/net/url.h"
#include "platform/os/socket.h"

namespace platform::http {
namespace {

constexpr long kBufferSize = 256 * 1024;
constexpr long kSetupPollMs = 100;  // while the TLS handshake clock runs
constexpr long kPollMs = 1000;      // wakeups make cancellation prompt anyway
// The longest wait for the peer after wakeups that moved nothing; bounds
// how late a cancellation is seen then.
constexpr auto kStalledWait = std::chrono::milliseconds(20);

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One multi handle driving one easy handle: a kept-alive connection waits in
// the multi's cache for the next request to the same origin.
struct Slot {
  CURLM* multi = curl_multi_init();
  CURL* easy = curl_easy_init();
  std::string key;
  Clock::time_point idle_since;
  std::vector<os::NativeSocket> sockets;  // open now, kept by the socket callbacks

  Slot() {
    if (multi) curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 1L);
  }
  ~Slot() {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
};

// Lets a context's end interrupt curl_multi_poll from another thread, and
// stops doing so once the transfer is over.
struct Waker {
  std::mutex mu;
  CURLM* multi;
  explicit Waker(CURLM* m) : multi(m) {}
  void Wake() {
    std::lock_guard lock(mu);
    if (multi) curl_multi_wakeup(multi);
  }
  void Disarm() {
    std::lock_guard lock(mu);
    multi = nullptr;
  }
};

// Each socket curl opens for a slot is noted, and forgotten when curl
// closes it: a stalled transfer waits on them (StallGuard).
int NoteSocket(void* data, curl_socket_t s, curlsocktype) {
  static_cast<Slot*>(data)->sockets.push_back(static_cast<os::NativeSocket>(s));
  return CURL_SOCKOPT_OK;
}

int CloseNotedSocket(void* data, curl_socket_t s) {
  std::erase(static_cast<Slot*>(data)->sockets, static_cast<os::NativeSocket>(s));
  os::CloseSocket(static_cast<os::NativeSocket>(s));
  return 0;
}

// Everything the callbacks of one exchange touch.
struct Transfer {
  explicit Transfer(const HttpRequest& r) : request(r), body(r) {}
  const HttpRequest& request;
  RequestBodySource body;  // what curl is handed
  std::optional<Error> read_error;
  HttpResponse response;
  std::vector<std::pair<std::string, std::string>> fields;
  std::string reason;
  bool headers_done = false;  // a final (non-1xx) header block has ended
  bool truncated = false;
  std::optional<Clock::time_point> tls_start;  // first TLS record seen
  char errbuf[CURL_ERROR_SIZE] = {};
};

size_t ReadBody(char* buf, size_t size, size_t count, void* data) {
  auto* t = static_cast<Transfer*>(data);
  auto n = t->body.Read(std::span<char>(buf, size * count));
  if (!n) {
    t->read_error = n.error();
    return CURL_READFUNC_ABORT;
  }
  return *n;
}

// curl rewinds when it re-sends a request on a fresh connection.
int SeekBody(void* data, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(data);
  if (origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
  if (t->body.Seek(offset)) return CURL_SEEKFUNC_OK;
  return t->request.body_bytes ? CURL_SEEKFUNC_FAIL : CURL_SEEKFUNC_CANTSEEK;
}

size_t WriteBody(char* data, size_t size, size_t count, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  size_t n = size * count;
  size_t limit = t->request.max_response_body;
  size_t room = limit - std::min(limit, t->response.body.size());
  if (n > room) {
    t->response.body.append(data, room);
    t->truncated = true;
    return 0;  // stops the transfer; reported as a truncated answer
  }
  t->response.body.append(data, n);
  return n;
}

size_t ReadHeader(char* data, size_t size, size_t count, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new status line: an interim answer's fields are forgotten.
    t->fields.clear();
    t->headers_done = false;
    t->reason.clear();
    t->response.status_code = 0;
    size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      std::string_view rest = line.substr(sp + 1);
      auto code = ParseInt64(rest.substr(0, rest.find(' ')));
      if (code) t->response.status_code = static_cast<int>(*code);
      size_t sp2 = rest.find(' ');
      if (sp2 != std::string_view::npos) t->reason = std::string(rest.substr(sp2 + 1));
    }
  } else if (line.empty()) {
    if (t->response.status_code >= 200) t->headers_done = true;
  } else if (t->headers_done) {
    // Trailer fields of a chunked body are not headers.
  } else if (line[0] == ' ' || line[0] == '\t') {
    // Obsolete line folding continues the previous value.
    if (!t->fields.empty()) {
      t->fields.back().second += " ";
      t->fields.back().second += TrimSpace(line);
    }
  } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    t->fields.emplace_back(std::string(line.substr(0, colon)),
                           std::string(TrimSpace(line.substr(colon + 1))));
  }
  return n;
}

// TLS records flow only once TCP (and any proxy tunnel) stands: the first
// one starts the handshake clock.
int WatchTLS(CURL*, curl_infotype type, char*, size_t, void* userdata) {
  if (type == CURLINFO_SSL_DATA_OUT || type == CURLINFO_SSL_DATA_IN) {
    auto* t = static_cast<Transfer*>(userdata);
    if (!t->tls_start) t->tls_start = Clock::now();
  }
  return 0;
}

Error CurlError(CURLcode code, const char* detail) {
  std::string message = curl_easy_strerror(code);
  if (detail[0] != '\0' && message != detail) {
    std::string_view d(detail);
    while (!d.empty() && (d.back() == '\n' || d.back() == '\r')) d.remove_suffix(1);
    message += ": ";
    message += d;
  }
  ErrorKind kind =
      code == CURLE_OPERATION_TIMEDOUT ? ErrorKind::kDeadlineExceeded : ErrorKind::kOther;
  return Error(std::move(message), kind);
}

class CurlTransport final : public HttpTransport {
 public:
  explicit CurlTransport(const HttpClientOptions& options) : options_(options) {
    GlobalInit();
    share_ = curl_share_init();
    if (share_) {
      curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &CurlTransport::Lock);
      curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &CurlTransport::Unlock);
      curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
      curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
      curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
  }

  ~CurlTransport() override {
    idle_.clear();  // every slot leaves the share before it goes
    if (share_) curl_share_cleanup(share_);
  }

  Result<HttpResponse> RoundTrip(const ContextPtr& ctx, const HttpRequest& request) override;

  // How a transfer loop ended.
  struct Outcome {
    bool canceled = false;
    bool handshake_timeout = false;
    std::optional<Error> multi_error;
    bool done = false;  // curl reported a result
    CURLcode code = CURLE_OK;
  };

 private:
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<CurlTransport*>(self)->locks_[data].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<CurlTransport*>(self)->locks_[data].unlock();
  }

  std::unique_ptr<Slot> Acquire(const std::string& key);
  void Release(std::unique_ptr<Slot> slot);
  Status Configure(Slot& slot, Transfer& t, const std::string& proxy, bool tls,
                   curl_slist** headers) const;
  void SetConnectionOptions(CURL* easy, Transfer& t, const std::string& url,
                            const std::string& proxy, bool tls) const;
  Outcome Perform(const ContextPtr& ctx, Slot& slot, Transfer& t, bool tls) const;

  const HttpClientOptions options_;
  CURLSH* share_ = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
  std::mutex pool_mu_;
  std::vector<std::unique_ptr<Slot>> idle_;  // most recently used last
};

std::unique_ptr<Slot> CurlTransport::Acquire(const std::string& key) {
  std::vector<std::unique_ptr<Slot>> expired;  // closed outside the lock
  std::unique_ptr<Slot> slot;
  {
    std::lock_guard lock(pool_mu_);
    auto now = Clock::now();
    for (auto it = idle_.begin(); it != idle_.end();) {
      if (now - (*it)->idle_since >= options_.idle_connection_timeout) {
        expired.push_back(std::move(*it));
        it = idle_.erase(it);
      } else {
        ++it;
      }
    }
    for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
      if ((*it)->key == key) {
        slot = std::move(*it);
        idle_.erase(std::next(it).base());
        break;
      }
    }
  }
  if (!slot) slot = std::make_unique<Slot>();
  return slot;
}

void CurlTransport::Release(std::unique_ptr<Slot> slot) {
  std::vector<std::unique_ptr<Slot>> evicted;
  slot->idle_since = Clock::now();
  std::lock_guard lock(pool_mu_);
  idle_.push_back(std::move(slot));
  size_t max = static_cast<size_t>(std::max(0, options_.max_idle_connections));
  while (max > 0 && idle_.size() > max) {
    evicted.push_back(std::move(idle_.front()));
    idle_.erase(idle_.begin());
  }
}

// Connection set-up: target, time-outs, trust store, proxy, callbacks.
void CurlTransport::SetConnectionOptions(CURL* easy, Transfer& t, const std::string& url,
                                         const std::string& proxy, bool tls) const {
  const HttpClientOptions& o = options_;
  auto secs = [](HttpDuration d) {
    return std::max<long>(1, static_cast<long>((d.count() + 999) / 1000));
  };
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_QUICK_EXIT, 1L);  // no waiting for a cancelled DNS lookup
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t.errbuf);
  if (share_) curl_easy_setopt(easy, CURLOPT_SHARE, share_);
  if (o.connect_timeout.count() > 0) {
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connect_timeout.count()));
  }
  if (o.keep_alive.count() > 0) {
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, secs(o.keep_alive));
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, secs(o.keep_alive));
  }
  if (!o.ca_file.empty()) {
    curl_easy_setopt(easy, CURLOPT_CAINFO, o.ca_file.c_str());
    curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO, o.ca_file.c_str());
  }
  if (!o.ca_dir.empty()) {
    curl_easy_setopt(easy, CURLOPT_CAPATH, o.ca_dir.c_str());
    curl_easy_setopt(easy, CURLOPT_PROXY_CAPATH, o.ca_dir.c_str());
  }
#ifdef _WIN32
  // The Windows build's curl has no CA bundle of its own: the system store
  // is the Windows certificate store, which curl reads into OpenSSL.
  if (o.ca_file.empty() && o.ca_dir.empty()) {
    curl_easy_setopt(easy, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
    curl_easy_setopt(easy, CURLOPT_PROXY_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
  }
#endif
  if (o.idle_connection_timeout.count() > 0) {
    curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, secs(o.idle_connection_timeout));
  }
  curl_easy_setopt(easy, CURLOPT_EXPECT_100_TIMEOUT_MS,
                   static_cast<long>(o.expect_continue_timeout.count()));
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION,
                   o.http2 ? static_cast<long>(CURL_HTTP_VERSION_2TLS)
                           : static_cast<long>(CURL_HTTP_VERSION_1_1));
  // The proxy is chosen per request here, never from curl's own environment.
  curl_easy_setopt(easy, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(easy, CURLOPT_NOPROXY, proxy.empty() ? "*" : "");
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kBufferSize);
  curl_easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, kBufferSize);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &ReadHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &WriteBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  if (tls && o.tls_handshake_timeout.count() > 0) {
    // The debug hook is the only portable sign that the handshake began.
    curl_easy_setopt(easy, CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(easy, CURLOPT_DEBUGFUNCTION, &WatchTLS);
    curl_easy_setopt(easy, CURLOPT_DEBUGDATA, &t);
  }
}

// The method, and the body with its declared length.
void SetMethodAndBody(CURL* easy, Transfer& t) {
  const std::string& method = t.request.method;
  if (method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (t.body.present() || method == "POST" || method == "PUT" || method == "PATCH") {
    int64_t length = t.body.declared();
    curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(easy, CURLOPT_READFUNCTION, &ReadBody);
    curl_easy_setopt(easy, CURLOPT_READDATA, &t);
    curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, &SeekBody);
    curl_easy_setopt(easy, CURLOPT_SEEKDATA, &t);
    curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(length));
    if (method != "PUT") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method != "GET") {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
}

// The request's own header fields as curl takes them; *list is set even on
// failure, for the caller to free.
Status BuildHeaderList(const Headers& headers, curl_slist** list) {
  auto append = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(*list, line.c_str());
    if (next == nullptr) return false;
    *list = next;
    return true;
  };
  bool ok = true;
  for (const auto& [name, value] : headers.fields()) {
    if (IsTransportHeader(name)) continue;
    // "Name;" is curl's way to send a field with an empty value.
    ok = ok && append(value.empty() ? name + ";" : name + ": " + value);
  }
  // curl adds these two on its own; this client sends them only when asked.
  if (!headers.Has("Expect")) ok = ok && append("Expect:");
  if (!headers.Has("Accept")) ok = ok && append("Accept:");
  if (!ok) return Fail("out of memory");
  return {};
}

Status CurlTransport::Configure(Slot& slot, Transfer& t, const std::string& proxy, bool tls,
                                curl_slist** headers) const {
  CURL* easy = slot.easy;
  curl_easy_reset(easy);
  // A connection keeps the close callback it was made with, so the slot
  // hears of every close, also after later resets.
  curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, &NoteSocket);
  curl_easy_setopt(easy, CURLOPT_SOCKOPTDATA, &slot);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &CloseNotedSocket);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, &slot);
  // curl copies string options, so the wire form may go at the end of this call.
  SetConnectionOptions(easy, t, WireURL(t.request.url), proxy, tls);
  SetMethodAndBody(easy, t);
  if (auto st = BuildHeaderList(t.request.headers, headers); !st) return st;
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, *headers);
  return {};
}

// On an HTTP/2 stream whose send window the peer keeps shut, curl asks to
// be woken when the socket can be written and then writes nothing, so its
// poll returns at once for as long as the peer holds back, and the upload
// spins a core. After such wakeups the transfer waits for the peer instead:
// only bytes from it (a window update, the answer) can move it on.
class StallGuard {
 public:
  // True when the wakeups since a byte last moved came at once, twice or
  // more. Before the request goes out (connecting, TLS) nothing counts.
  bool Stalled(CURL* easy, const Transfer& t) {
    curl_off_t pre = 0, up = 0, down = 0;
    curl_easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &pre);
    if (pre == 0) return false;
    curl_easy_getinfo(easy, CURLINFO_SIZE_UPLOAD_T, &up);
    curl_easy_getinfo(easy, CURLINFO_SIZE_DOWNLOAD_T, &down);
    int64_t moved = up + down + static_cast<int64_t>(t.fields.size()) + (t.headers_done ? 1 : 0);
    if (moved != moved_) {
      moved_ = moved;
      quick_wakeups_ = 0;
    }
    return quick_wakeups_ >= 2;
  }
  // A wakeup that waited shows curl's poll can wait.
  void Woke(Clock::duration waited) {
    quick_wakeups_ = waited < std::chrono::milliseconds(1) ? quick_wakeups_ + 1 : 0;
  }
  void AwaitPeer(const Slot& slot) {
    if (slot.sockets.empty() || os::WaitReadable(slot.sockets, kStalledWait)) quick_wakeups_ = 0;
  }

 private:
  int64_t moved_ = -1;
  int quick_wakeups_ = 0;
};

// Drives the transfer until curl is done, the context ends or the TLS
// handshake runs out of time.
CurlTransport::Outcome CurlTransport::Perform(const ContextPtr& ctx, Slot& slot, Transfer& t,
                                              bool tls) const {
  Outcome out;
  StallGuard stall;
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(slot.multi, &running);
    if (mc != CURLM_OK) {
      out.multi_error = Error(curl_multi_strerror(mc));
      break;
    }
    if (running == 0) break;
    if (ctx->Done()) {
      out.canceled = true;
      break;
    }
    long poll_ms = kPollMs;
    if (tls && options_.tls_handshake_timeout.count() > 0) {
      // The handshake lasts until the request can go out.
      curl_off_t pre = 0;
      curl_easy_getinfo(slot.easy, CURLINFO_PRETRANSFER_TIME_T, &pre);
      if (pre == 0) {
        poll_ms = kSetupPollMs;
        if (t.tls_start && Clock::now() - *t.tls_start > options_.tls_handshake_timeout) {
          out.handshake_timeout = true;
          break;
        }
      }
    }
    if (stall.Stalled(slot.easy, t)) {
      stall.AwaitPeer(slot);
      continue;
    }
    auto before = Clock::now();
    curl_multi_poll(slot.multi, nullptr, 0, static_cast<int>(poll_ms), nullptr);
    stall.Woke(Clock::now() - before);
  }
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(slot.multi, &queued)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == slot.easy) {
      out.code = msg->data.result;
      out.done = true;
    }
  }
  return out;
}

// Headers, status text and protocol of the answer.
void FillResponse(Transfer& t, long version) {
  HttpResponse& response = t.response;
  for (auto& [name, value] : t.fields) response.headers.Add(std::move(name), std::move(value));
  std::string_view text = http::StatusText(response.status_code);
  response.status = std::to_string(response.status_code);
  if (!text.empty()) {
    response.status += " ";
    response.status += text;
  } else if (!t.reason.empty()) {
    response.status += " " + t.reason;
  }
  switch (version) {
    case CURL_HTTP_VERSION_1_0: response.proto = "HTTP/1.0"; break;
    case CURL_HTTP_VERSION_2_0: response.proto = "HTTP/2.0"; break;
    default: response.proto = "HTTP/1.1"; break;
  }
}

// The answer, or the error, for how the transfer ended.
Result<HttpResponse> Conclude(const ContextPtr& ctx, Transfer& t, const CurlTransport::Outcome& out) {
  HttpResponse& response = t.response;
  // Failures after a complete header block belong to the body.
  auto failure = [&](Error error) -> Result<HttpResponse> {
    if (!t.headers_done) return Fail(std::move(error));
    response.body_error = std::move(error);
    return std::move(response);
  };
  if (out.canceled) {
    auto err = ctx->Err();
    return failure(err ? *err : CanceledError());
  }
  if (out.multi_error) return failure(*out.multi_error);
  if (out.handshake_timeout) {
    return Fail("tls: handshake timed out", ErrorKind::kDeadlineExceeded);
  }
  if (!out.done) return failure(Error("transfer ended without a result"));
  if (out.code != CURLE_OK) {
    if (t.read_error) return Fail(*t.read_error);
    if (!(out.code == CURLE_WRITE_ERROR && t.truncated)) return failure(CurlError(out.code, t.errbuf));
  }
  if (!t.headers_done) return Fail("malformed HTTP response", ErrorKind::kInvalid);
  response.body_truncated = t.truncated;
  return std::move(response);
}

Result<HttpResponse> CurlTransport::RoundTrip(const ContextPtr& ctx, const HttpRequest& request) {
  if (auto err = ctx->Err()) return Fail(*err);
  auto url = net::ParseURL(request.url);
  if (!url) return Fail(url.error());
  auto proxy_url = net::ProxyForURL(options_.proxy, *url);
  std::string proxy = proxy_url ? net::ProxyURLString(*proxy_url) : "";
  bool tls = url->scheme == "https" || (proxy_url && proxy_url->scheme == "https");
  std::string port = url->port.empty() ? (url->scheme == "https" ? "443" : "80") : url->port;
  std::string key = proxy + " " + url->scheme + "://" + url->host + ":" + port;

  auto slot = Acquire(key);
  if (!slot->multi || !slot->easy) return Fail("out of memory");
  slot->key = key;
  Transfer t(request);
  curl_slist* headers = nullptr;
  if (auto st = Configure(*slot, t, proxy, tls, &headers); !st) {
    curl_slist_free_all(headers);
    return Fail(st.error());
  }

  auto waker = std::make_shared<Waker>(slot->multi);
  uint64_t action = ctx->OnDone([waker] { waker->Wake(); });
  curl_multi_add_handle(slot->multi, slot->easy);
  Outcome out = Perform(ctx, *slot, t, tls);
  curl_multi_remove_handle(slot->multi, slot->easy);
  ctx->RemoveAction(action);
  waker->Disarm();
  curl_slist_free_all(headers);

  long version = 0;
  curl_easy_getinfo(slot->easy, CURLINFO_HTTP_VERSION, &version);
  curl_easy_reset(slot->easy);  // drops pointers into t; keeps the connection
  // An exchange left unfinished (cancelled, failed, answer cut off) takes its
  // connection along: on HTTP/2 curl may keep the stream's connection without
  // telling the server, whose handler would then wait for a peer long gone.
  if (out.done && out.code == CURLE_OK) Release(std::move(slot));
  FillResponse(t, version);
  return Conclude(ctx, t, out);
}

}  // namespace

std::shared_ptr<HttpTransport> NewCurlTransport(const HttpClientOptions& options) {
  return std::make_shared<CurlTransport>(options);
}

}  // namespace platform::http
