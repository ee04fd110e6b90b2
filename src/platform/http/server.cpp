// HTTP/1.1 on Boost.Beast and Asio. Everything that touches a connection
// runs on that connection's strand; handler threads hand their reads and
// writes to the strand and wait for the result, which gives back-pressure in
// both directions without buffering bodies.
#include "platform/http/server.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "platform/os/file.h"
#include "platform/net/host_port.h"
#include "platform/os/process_limits.h"
#include "platform/base/strings.h"
#include "platform/base/worker_pool.h"

namespace platform::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using SteadyTime = std::chrono::steady_clock::time_point;
using SslStream = asio::ssl::stream<tcp::socket>;

// Body bytes are buffered up to this size. If the handler finishes within it, Finish sends the
// whole answer at once with a Content-Length: a 1 KiB body written in pieces gets "Content-Length:
// 1024" instead of chunked framing.
constexpr size_t kResponseBuffer = 32 << 10;    // answers up to this get a Content-Length
// After the answer, AfterResponse keeps the connection only if at most this much of a fixed-length
// body is unread; Drain gives up once more than this was read.
constexpr uint64_t kMaxDrain = 256 << 10;       // unread body discarded to keep a connection
// After an early answer the peer may still be sending a large body; reading
// (and dropping) it for a bounded time lets the peer see the answer instead of
// a connection reset caused by unread data at close.
constexpr auto kLingerTime = std::chrono::seconds(2);
// Linger closes once more than this many bytes were dropped, even if kLingerTime has not run out.
constexpr uint64_t kMaxLinger = 256 << 20;
// The read deadline for draining a leftover body once the answer is done.
constexpr auto kDrainTime = std::chrono::seconds(5);

// The platform's wording for a socket error.
Error NetError(const error_code& ec) {
  // System and generic codes become the errno text and kind, keeping the number; other categories
  // (SSL, Beast) keep only their lowercased message.
  if (ec.category() == boost::system::system_category() ||
      ec.category() == boost::system::generic_category()) {
    return Error(ErrnoText(ec.value()), KindFromErrno(ec.value()), ec.value());
  }
  return Error(ToLowerASCII(ec.message()));
}

// Each thread caches its formatted date and reformats only when the second changes; the empty
// check covers the first call.
std::string HttpDate() {
  thread_local std::time_t last = 0;
  thread_local std::string text;
  std::time_t now = std::time(nullptr);
  if (now != last || text.empty()) {
    text = fmt::format("{:%a, %d %b %Y %H:%M:%S} GMT", fmt::gmtime(now));
    last = now;
  }
  return text;
}

std::string_view SV(beast::string_view s) { return {s.data(), s.size()}; }

// Field-name token characters; BuildHead drops any header whose name fails, so a name with a space
// or colon is never sent.
bool ValidFieldName(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

std::string EndpointText(const tcp::endpoint& ep) {
  auto addr = ep.address();
  // An IPv4 peer on a dual-stack IPv6 socket appears as an IPv4-mapped IPv6 address. It is shown
  // as plain IPv4, so remote_addr looks the same as on an IPv4 listener.
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  return net::JoinHostPort(addr.to_string(), std::to_string(ep.port()));
}

// One blocking call of a handler thread, completed on a strand.
class Waiter {
 public:
  // Called once from the strand with the outcome; the handler thread's Wait then returns it.
  void Done(Result<size_t> result) {
    std::lock_guard lock(mu_);
    result_ = std::move(result);
    cv_.notify_one();  // under the lock: the waiter may free this at once
  }
  // Blocks the handler thread until Done. The Waiter lives on that thread's stack, so posted work
  // may refer to it because Wait cannot return before Done.
  Result<size_t> Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return result_.has_value(); });
    return std::move(*result_);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Result<size_t>> result_;
};

using ReadDone = std::function<void(Result<size_t>)>;

// What a handler thread asks of its connection.
class ConnBase {
 public:
  virtual ~ConnBase() = default;
  // Blocking; at least one byte, 0 at the end of the body.
  virtual Result<size_t> ReadBody(std::span<char> buf) = 0;
  // Blocking; writes every buffer.
  virtual Status Send(const std::vector<asio::const_buffer>& bufs) = 0;
  // The handler is done: tail is the answer's last bytes. Does not block.
  virtual void Finish(std::string tail, bool keep_alive) = 0;
  // From the server; may be called from any thread.
  virtual void CloseIfIdle() = 0;
  virtual void ForceClose() = 0;
};

class BodyReader final : public Reader {
 public:
  explicit BodyReader(ConnBase* conn) : conn_(conn) {}
  // End of body is remembered, so later reads return 0 without another round trip to the strand;
  // an empty buf returns 0 without asking the connection.
  Result<size_t> Read(std::span<char> buf) override {
    if (eof_ || buf.empty()) return 0;
    auto n = conn_->ReadBody(buf);
    if (n && *n == 0) eof_ = true;
    return n;
  }

 private:
  ConnBase* conn_;
  bool eof_ = false;
};

// One request and its handler-side state.
struct Exchange {
  // Shared by the connection (ex_) and the worker task, so it outlives whichever lets go first.
  // version is 10 or 11.
  explicit Exchange(ConnBase* conn) : body(conn) {}
  Request req;
  BodyReader body;
  ContextPtr ctx;
  bool head = false;
  int version = 11;
  // The client's keep-alive wish at header time, already false when the server was shutting down.
  bool keep_alive = true;
};

// Lives on the worker's stack for one handler call, and all its methods run on that thread; only
// Send and Finish reach the connection.
class ResponseWriterImpl final : public ResponseWriter {
 public:
  ResponseWriterImpl(ConnBase* conn, const Exchange& ex, const std::atomic<bool>& shutting)
      : conn_(conn), head_(ex.head), version_(ex.version), keep_alive_(ex.keep_alive),
        shutting_(shutting) {}

  Headers& headers() override { return headers_; }

  void WriteHeader(int status) override {
    if (wrote_header_) return;
    wrote_header_ = true;
    // Codes out of range answer 500, for example WriteHeader(99) or WriteHeader(1000). Once the
    // first call has set the status, later calls are ignored.
    status_ = (status >= 200 && status <= 999) ? status : 500;
    body_allowed_ = status_ != 204 && status_ != 304;
    // A handler-set Content-Length is parsed once here. A valid value becomes the limit Write
    // enforces and fixes the framing. An unparsable or negative one, such as "abc" or "-1", is
    // removed, and the writer then picks the framing itself.
    std::string cl = headers_.Get("Content-Length");
    if (!cl.empty()) {
      auto n = ParseInt64(TrimSpace(cl));
      if (n && *n >= 0) {
        declared_ = *n;
      } else {
        headers_.Del("Content-Length");
      }
    }
  }

  Status Write(std::string_view data) override {
    if (failed_) return Fail(*failed_);
    if (!wrote_header_) WriteHeader(200);
    if (!body_allowed_) {
      return Fail("http: request method or response status code does not allow body",
                  ErrorKind::kInvalid);
    }
    // For example, with 10 declared and 8 written, a 3-byte write fails before any of its bytes is
    // counted.
    if (declared_ && written_ + static_cast<int64_t>(data.size()) > *declared_) {
      return Fail("http: wrote more than the declared Content-Length", ErrorKind::kInvalid);
    }
    written_ += static_cast<int64_t>(data.size());
    // HEAD counts the bytes so a Content-Length can be computed, but sends none of them.
    if (head_) return {};
    // Small writes accumulate. The first write that would overflow the buffer commits the head and
    // sends the buffer and the data together.
    if (buf_.size() + data.size() <= kResponseBuffer) {
      buf_.append(data);
      return {};
    }
    return Emit(data);
  }

  Status Flush() override {
    if (failed_) return Fail(*failed_);
    if (!wrote_header_) WriteHeader(200);
    // Once the head is out and nothing is buffered, there is nothing to send. The first Flush
    // commits the head even with no body, which fixes the framing at that point.
    if (committed_ && buf_.empty()) return {};
    return Emit({});
  }

  // After the handler returned (ok false: it threw).
  void Finish(bool ok) {
    // When the handler threw or a send failed, the connection ends without a final chunk, so the
    // peer never sees a complete answer.
    if (!ok || failed_) {
      conn_->Finish({}, false);
      return;
    }
    if (!wrote_header_) WriteHeader(200);
    std::string tail;
    bool send_body = !head_ && body_allowed_;
    // Not committed yet: the whole answer goes out in one write, with a Content-Length computed
    // from what was buffered.
    if (!committed_) {
      finishing_ = true;
      tail = BuildHead();
      committed_ = true;
      if (send_body) tail += buf_;
    } else if (send_body && framing_ == Framing::kChunked) {
      // Chunked framing ends with one chunk of any remaining bytes, then the zero-length
      // terminator.
      if (!buf_.empty()) tail += ChunkHead(buf_.size()) + buf_ + "\r\n";
      tail += "0\r\n\r\n";
    } else if (send_body) {
      tail = std::move(buf_);
    }
    // A short fixed-length body leaves the peer waiting for bytes that never come, so the
    // connection is not reused; for example, 100 declared and 60 written.
    if (send_body && declared_ && written_ < *declared_) keep_alive_ = false;
    conn_->Finish(std::move(tail), keep_alive_);
  }

 private:
  enum class Framing { kNone, kFixed, kChunked, kUntilClose };

  // Chunk sizes are hex: 4096 becomes "1000\r\n".
  static std::string ChunkHead(size_t n) { return fmt::format("{:x}\r\n", n); }

  // The status line and header block; fixes the body's framing.
  std::string BuildHead() {
    // A handler-set Transfer-Encoding is always dropped; only the chunked framing chosen below
    // sets one.
    headers_.Del("Transfer-Encoding");
    if (!body_allowed_) {
      headers_.Del("Content-Length");
      framing_ = Framing::kNone;
    } else if (declared_) {
      framing_ = Framing::kFixed;
    } else if (finishing_) {
      framing_ = Framing::kFixed;
      // A HEAD answer whose handler wrote nothing declares no length rather than 0.
      if (!head_ || written_ > 0) headers_.Set("Content-Length", std::to_string(written_));
    } else if (head_) {
      framing_ = Framing::kNone;
    } else if (version_ >= 11) {
      framing_ = Framing::kChunked;
      headers_.Set("Transfer-Encoding", "chunked");
    } else {
      framing_ = Framing::kUntilClose;
      keep_alive_ = false;
    }
    // Any Connection value containing "close", in any case, ends keep-alive. The handler's
    // Connection headers are then replaced by the server's own.
    for (const auto& v : headers_.Values("Connection")) {
      if (ToLowerASCII(v).find("close") != std::string::npos) keep_alive_ = false;
    }
    if (shutting_.load()) keep_alive_ = false;
    headers_.Del("Connection");
    if (!keep_alive_) {
      headers_.Set("Connection", "close");
    } else if (version_ < 11) {
      headers_.Set("Connection", "keep-alive");
    }
    if (!headers_.Has("Date")) headers_.Set("Date", HttpDate());

    std::string_view text = StatusText(status_);
    // An unknown status gets a generated reason, for example "HTTP/1.1 599 status code 599".
    std::string head = fmt::format("HTTP/1.{} {} {}\r\n", version_ >= 11 ? 1 : 0, status_,
                                   text.empty() ? "status code " + std::to_string(status_) : text);
    for (const auto& [name, value] : headers_.fields()) {
      if (!ValidFieldName(name)) continue;
      head += name;
      head += ": ";
      // CR and LF inside a value become spaces, so no value can start a new header line.
      for (char c : value) head.push_back(c == '\r' || c == '\n' ? ' ' : c);
      head += "\r\n";
    }
    head += "\r\n";
    return head;
  }

  // Sends the head (first time), the buffered bytes and extra.
  Status Emit(std::string_view extra) {
    std::string head;
    if (!committed_) {
      head = BuildHead();
      committed_ = true;
    }
    std::vector<asio::const_buffer> pieces;
    if (!head.empty()) pieces.emplace_back(asio::buffer(head));
    size_t body = buf_.size() + extra.size();
    std::string chunk_head;
    // Body bytes are sent only when there are some, the request is not HEAD and the framing allows
    // a body. An empty chunk would read as the end of the body.
    bool send_body = body > 0 && !head_ && framing_ != Framing::kNone;
    if (send_body && framing_ == Framing::kChunked) {
      chunk_head = ChunkHead(body);
      pieces.emplace_back(asio::buffer(chunk_head));
    }
    if (send_body) {
      if (!buf_.empty()) pieces.emplace_back(asio::buffer(buf_));
      if (!extra.empty()) pieces.emplace_back(asio::buffer(extra.data(), extra.size()));
      if (framing_ == Framing::kChunked) pieces.emplace_back(asio::buffer("\r\n", 2));
    }
    Status s = pieces.empty() ? Status{} : conn_->Send(pieces);
    // The buffer is cleared even on failure, and failed_ then stops all further output.
    buf_.clear();
    if (!s) failed_ = s.error();
    return s;
  }

  ConnBase* conn_;
  const bool head_;
  const int version_;
  bool keep_alive_;
  // The server's flag, read when the head is built, so an answer started during shutdown says
  // "Connection: close".
  const std::atomic<bool>& shutting_;
  Headers headers_;
  int status_ = 200;
  bool wrote_header_ = false;
  bool body_allowed_ = true;
  bool committed_ = false;
  bool finishing_ = false;
  Framing framing_ = Framing::kNone;
  std::optional<int64_t> declared_;
  int64_t written_ = 0;
  std::string buf_;
  std::optional<Error> failed_;
};

// State shared by the acceptor, every connection and Server. mu guards conns, the
// started/stopping/acceptor_closed flags and bound_addr, and cv signals their changes to Serve and
// Shutdown.
struct ServerCore {
  // Members are built in declaration order: config before workers, and io before work, acceptor
  // and accept_retry. The acceptor gets its own strand, which the retry timer shares.
  explicit ServerCore(ServerConfig c)
      : config(std::move(c)),
        workers(config.max_handlers),
        work(asio::make_work_guard(io)),
        acceptor(asio::make_strand(io)),
        accept_retry(acceptor.get_executor()) {}

  Status Start();
  Status LoadTLS();
  void DoAccept();
  void BeginStop();
  Status Shutdown(const ContextPtr& ctx);
  void Close();
  void Stop();  // joins the I/O threads

  // Only a weak pointer is held: the connection's pending handlers keep it alive, and the map only
  // lets Shutdown and Close reach connections that are still live.
  void Register(const std::shared_ptr<ConnBase>& conn) {
    std::lock_guard lock(mu);
    conns.emplace(conn.get(), conn);
  }
  // Wakes Shutdown, which waits for conns to become empty.
  void Unregister(ConnBase* conn) {
    std::lock_guard lock(mu);
    conns.erase(conn);
    cv.notify_all();
  }
  // Strong references are taken under the lock and fn runs after the lock is released, so fn never
  // holds mu.
  template <class F>
  void ForEachConn(F fn) {
    std::vector<std::shared_ptr<ConnBase>> live;
    {
      std::lock_guard lock(mu);
      for (auto& [p, weak] : conns) {
        if (auto c = weak.lock()) live.push_back(std::move(c));
      }
    }
    for (auto& c : live) fn(*c);
  }
  // With no handler configured, every request is answered 404.
  void RunHandler(Request& req, ResponseWriter& w) {
    if (config.handler) {
      config.handler(w, req);
    } else {
      WriteError(w, "404 page not found", 404);
    }
  }

  ServerConfig config;
  std::mutex mu;
  std::condition_variable cv;
  std::unordered_map<ConnBase*, std::weak_ptr<ConnBase>> conns;
  bool started = false;
  bool stopping = false;
  bool acceptor_closed = false;
  // Read without the lock by connections, which refuse keep-alive once stopping begins.
  std::atomic<bool> shutting{false};
  std::string bound_addr;
  // Parent of every request context; Close cancels it, which cancels all running handlers at once.
  ContextPtr base_ctx = Context::WithCancel(Context::Background());
  WorkerPool workers;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  tcp::acceptor acceptor;
  asio::steady_timer accept_retry;
  std::chrono::milliseconds retry_delay{0};
  std::optional<asio::ssl::context> tls;
  std::vector<std::thread> threads;
};

// One accepted connection, plain or TLS. Everything below the ConnBase methods runs only on the
// socket's strand, and those methods post to it. Every completion handler holds a shared_ptr, so
// the connection lives while any operation or worker task refers to it.
template <class Stream>
class Conn final : public ConnBase, public std::enable_shared_from_this<Conn<Stream>> {
 public:
  static constexpr bool kTls = std::is_same_v<Stream, SslStream>;

  Conn(ServerCore* srv, Stream stream, std::string remote)
      : srv_(srv),
        stream_(std::move(stream)),
        read_timer_(Socket().get_executor()),
        write_timer_(Socket().get_executor()),
        remote_(std::move(remote)) {}

  // Registration comes before any I/O so Shutdown and Close can reach the connection; Begin then
  // runs on the strand.
  void Start() {
    srv_->Register(this->shared_from_this());
    asio::post(Executor(), [self = this->shared_from_this()] { self->Begin(); });
  }

  // --- handler thread ---

  Result<size_t> ReadBody(std::span<char> buf) override {
    // The Waiter and buf live on this thread's stack. Wait does not return until the strand calls
    // Done, so the posted work may refer to both.
    Waiter w;
    asio::post(Executor(), [this, buf, &w] {
      StartBodyRead(buf, [&w](Result<size_t> r) { w.Done(std::move(r)); });
    });
    return w.Wait();
  }

  Status Send(const std::vector<asio::const_buffer>& bufs) override {
    Waiter w;
    asio::post(Executor(), [this, &bufs, &w] {
      if (broken_ || state_ == State::kClosed) {
        w.Done(Fail(ClosedError()));
        return;
      }
      // Marks the answer as started, which stops a pending 100 Continue from being sent
      // afterwards.
      response_started_ = true;
      asio::async_write(stream_, bufs,
                        [self = this->shared_from_this(), &w](error_code ec, size_t) {
                          if (ec) {
                            w.Done(Fail(self->WriteFailed(ec)));
                          } else {
                            w.Done(size_t{0});
                          }
                        });
    });
    auto r = w.Wait();
    if (!r) return Fail(r.error());
    return {};
  }

  // Returns at once; the handler's thread is free while the tail is written on the strand.
  void Finish(std::string tail, bool keep_alive) override {
    asio::post(Executor(), [self = this->shared_from_this(), tail = std::move(tail),
                            keep_alive]() mutable { self->DoFinish(std::move(tail), keep_alive); });
  }

  // --- any thread ---

  void CloseIfIdle() override {
    asio::post(Executor(), [self = this->shared_from_this()] {
      // Only connections waiting for a request are closed; ones reading a header, running a
      // handler or closing are left alone.
      if (self->state_ == State::kNew || self->state_ == State::kIdle) self->CloseNow();
    });
  }

  void ForceClose() override {
    asio::post(Executor(), [self = this->shared_from_this()] { self->CloseNow(); });
  }

 private:
  // kNew: no byte of a request yet; kIdle: kept alive between requests;
  // kHeader: reading a header; kActive: a handler runs; kClosing: our side is
  // done, lingering before the close.
  enum class State { kNew, kIdle, kHeader, kActive, kClosing, kClosed };

  tcp::socket& Socket() { return beast::get_lowest_layer(stream_); }
  asio::any_io_executor Executor() { return Socket().get_executor(); }
  const ServerConfig& Config() const { return srv_->config; }

  static Error ClosedError() {
    return Error("use of closed network connection", ErrorKind::kClosed);
  }

  // --- connection life ---

  void Begin() {
    if (state_ == State::kClosed) return;
    error_code nb;
    Socket().non_blocking(true, nb);  // the readiness peek must never block
    // The first request gets the header timeout, or the read timeout when none is set; the same
    // deadline bounds the TLS handshake.
    auto first = Config().read_header_timeout.count() ? Config().read_header_timeout
                                                       : Config().read_timeout;
    ArmRead(first);
    if constexpr (kTls) {
      stream_.async_handshake(asio::ssl::stream_base::server,
                              [self = this->shared_from_this()](error_code ec) {
                                if (ec) {
                                  self->CloseNow();
                                  return;
                                }
                                self->Peek();
                              });
    } else {
      Peek();
    }
  }

  // Waits for the next request's first byte, and notices a peer that goes
  // away while a handler runs. Idle connections hold no buffer.
  void Peek() {
    // Returns early when a wait is already out, reading has ended or the connection is closed, so
    // at most one peek is ever pending.
    if (peek_pending_ || read_closed_ || state_ == State::kClosed) return;
    // Bytes left over from a pipelined request are handled as if a byte had just arrived.
    if (buffer_.size() > 0) {
      OnPeek({}, 0);
      return;
    }
    buffer_.shrink_to_fit();
    peek_pending_ = true;
    if constexpr (!kTls) {
      // Readiness, then a peek that leaves the bytes in the socket: one
      // system call less per request than reading a byte.
      Socket().async_wait(tcp::socket::wait_read, [self = this->shared_from_this()](error_code ec) {
        self->peek_pending_ = false;
        if (!ec && self->state_ != State::kClosed) {
          char c;
          error_code peek;
          // With message_peek the byte stays queued in the socket, so the header read that follows
          // gets it.
          size_t n = self->Socket().receive(asio::buffer(&c, 1), tcp::socket::message_peek, peek);
          // Readiness can be reported without data; the wait is then simply restarted.
          if (peek == asio::error::would_block || peek == asio::error::try_again) {
            self->Peek();
            return;
          }
          // A zero-byte peek with no error is the peer's orderly close.
          if (!peek && n == 0) peek = asio::error::eof;
          ec = peek;
        }
        self->OnPeek(ec, 0);
      });
      return;
    }
    // TLS cannot peek at the socket. Instead, one decrypted byte is read and moved into buffer_,
    // where the header parser finds it first.
    stream_.async_read_some(asio::buffer(&peek_byte_, 1),
                            [self = this->shared_from_this()](error_code ec, size_t n) {
                              self->peek_pending_ = false;
                              if (!ec && n == 1) {
                                self->buffer_.commit(asio::buffer_copy(
                                    self->buffer_.prepare(1), asio::buffer(&self->peek_byte_, 1)));
                              }
                              self->OnPeek(ec, n);
                            });
  }

  // In kClosing, a peek means more peer data to drop. Otherwise an error ends reading. While a
  // handler runs, the error only cancels the request context, and the socket stays open until the
  // answer is done.
  void OnPeek(error_code ec, size_t) {
    if (state_ == State::kClosed) return;
    if (state_ == State::kClosing) {
      if (ec) {
        CloseNow();
      } else {
        Linger();
      }
      return;
    }
    if (ec) {
      read_closed_ = true;
      if (state_ == State::kActive) {
        if (ex_) ex_->ctx->Cancel();  // closed once the handler is done
      } else {
        CloseNow();
      }
      return;
    }
    // In kHeader and kActive, arriving bytes are consumed by the read already in progress, so
    // nothing more is needed here.
    if (state_ == State::kNew || state_ == State::kIdle) StartHeader();
  }

  void StartHeader() {
    state_ = State::kHeader;
    request_start_ = std::chrono::steady_clock::now();
    parser_ = std::make_unique<bhttp::request_parser<bhttp::buffer_body>>();
    // The header size limit comes from config, capped to what Beast's 32-bit limit can hold.
    parser_->header_limit(static_cast<uint32_t>(
        std::min<size_t>(Config().max_header_bytes, std::numeric_limits<uint32_t>::max())));
    // Beast 1.74 mishandles boost::none here; the real limits are the handlers'.
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    // The header deadline is the smaller of the two timeouts, where zero means unset. For example,
    // header 10s and read 5s give 5s; header 0 and read 30s give 30s.
    auto header_limit = Config().read_header_timeout;
    if (Config().read_timeout.count() &&
        (!header_limit.count() || Config().read_timeout < header_limit)) {
      header_limit = Config().read_timeout;
    }
    ArmRead(header_limit);
    bhttp::async_read_header(stream_, buffer_, *parser_,
                             [self = this->shared_from_this()](error_code ec, size_t) {
                               self->OnHeader(ec);
                             });
  }

  void OnHeader(error_code ec) {
    if (state_ == State::kClosed) return;
    if (ec) {
      // Oversized headers get 431. Other Beast parse errors get 400. An end of stream, a partial
      // message or a read timeout closes without an answer.
      if (ec == bhttp::error::header_limit) {
        ReplyAndClose(431, "431 Request Header Fields Too Large");
      } else if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
                 ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message &&
                 !read_timed_out_) {
        ReplyAndClose(400, "400 Bad Request");
      } else {
        CloseNow();
      }
      return;
    }
    auto& msg = parser_->get();
    int version = msg.version();
    // Only HTTP/1.0 and HTTP/1.1 are served; anything else, such as 2.0 sent as text, gets 505.
    if (version != 10 && version != 11) {
      ReplyAndClose(505, "505 HTTP Version Not Supported");
      return;
    }
    auto ex = std::make_shared<Exchange>(this);
    Request& r = ex->req;
    r.method = std::string(SV(msg.method_string()));
    r.target = std::string(SV(msg.target()));
    r.proto = version == 11 ? "HTTP/1.1" : "HTTP/1.0";
    // Header fields are copied out because the message lives in the parser, which may be dropped
    // below.
    for (const auto& field : msg) r.headers.Add(SV(field.name_string()), SV(field.value()));
    if (!SetTarget(r, r.target)) {
      ReplyAndClose(400, "400 Bad Request");
      return;
    }
    r.host = r.headers.Get("Host");
    if (version == 11 && !r.headers.Has("Host")) {
      ReplyAndClose(400, "400 Bad Request: missing required Host header");
      return;
    }
    // Chunked bodies keep the parser for decoding. Fixed-length bodies are read straight from
    // buffer_ and the socket, counted down in remaining_.
    chunked_ = parser_->chunked();
    if (chunked_) {
      body_done_ = parser_->is_done();
      // Beast reads no more than the buffer's free room per call: without
      // this a chunked body arrives a few hundred bytes per system call.
      if (!body_done_) buffer_.reserve(64 << 10);
    } else {
      remaining_ = parser_->content_length().value_or(0);
      // A length beyond int64 cannot be represented in content_length and is refused.
      if (remaining_ > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        ReplyAndClose(400, "400 Bad Request");
        return;
      }
      r.content_length = static_cast<int64_t>(remaining_);
      body_done_ = remaining_ == 0;
    }
    expect_continue_ = false;
    std::string expect = r.headers.Get("Expect");
    // Only "100-continue" on HTTP/1.1 is accepted, in any case; any other Expect gets 417. The
    // interim answer is owed only while a body is still to come.
    if (!expect.empty()) {
      if (!EqualFoldASCII(expect, "100-continue") || version != 11) {
        ReplyAndClose(417, "417 Expectation Failed");
        return;
      }
      expect_continue_ = !body_done_;
    }
    r.remote_addr = remote_;
    r.tls = kTls;
    ex->ctx = Context::WithCancel(srv_->base_ctx);
    r.context = ex->ctx;
    r.body = &ex->body;
    ex->head = r.method == "HEAD";
    ex->version = version;
    // Beast's keep-alive view (Connection header and version) is combined with shutdown, so a
    // request that arrives while stopping is answered with "Connection: close".
    ex->keep_alive = parser_->keep_alive() && !srv_->shutting.load();
    if (!chunked_) parser_.reset();

    ex_ = ex;
    state_ = State::kActive;
    continue_sent_ = false;
    response_started_ = false;
    body_error_.reset();
    keep_alive_ = true;
    // The read deadline counts from the first header byte, so header and body share one
    // read_timeout: 30s with a 4s header leaves 26s for the body. Without a read timeout, the
    // header deadline is lifted.
    if (Config().read_timeout.count()) {
      ArmReadAt(request_start_ + Config().read_timeout);
    } else {
      ArmRead({});
    }
    if (Config().write_timeout.count()) ArmWrite(Config().write_timeout);
    // An empty or already complete body starts the peer watch at once.
    if (body_done_) OnBodyDone();

    // The worker holds its own references to the connection and the exchange. After the handler
    // returns, however it ended, the worker finishes the answer and cancels the request context.
    bool submitted = srv_->workers.Submit([self = this->shared_from_this(), ex, srv = srv_] {
      ResponseWriterImpl w(self.get(), *ex, srv->shutting);
      bool ok = true;
      try {
        srv->RunHandler(ex->req, w);
      } catch (...) {
        ok = false;  // the connection is dropped, as for a broken answer
      }
      w.Finish(ok);
      ex->ctx->Cancel();
    });
    if (!submitted) CloseNow();  // the server is closed
  }

  // --- request body ---

  void StartBodyRead(std::span<char> buf, ReadDone done) {
    // Checks run in order: a stored error repeats, a finished body returns 0, and a closed
    // connection fails.
    if (body_error_) return done(Fail(*body_error_));
    if (body_done_) return done(size_t{0});
    if (state_ == State::kClosed || read_closed_) return done(Fail(ClosedError()));
    // 100 Continue goes out only on the first read and only before any answer bytes; a handler
    // that answers without reading never asks for the body.
    if (expect_continue_ && !continue_sent_ && !response_started_) {
      continue_sent_ = true;
      static constexpr std::string_view k100 = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::async_write(stream_, asio::buffer(k100.data(), k100.size()),
                        [self = this->shared_from_this(), buf, done](error_code ec, size_t) {
                          if (ec) return self->FailBody(ec, 0, done);
                          self->BodyStep(buf, 0, done);
                        });
      return;
    }
    BodyStep(buf, 0, done);
  }

  // Fills buf from filled on: first what is buffered, then the socket, for
  // as long as bytes are at hand.
  void BodyStep(std::span<char> buf, size_t filled, ReadDone done) {
    if (!chunked_) {
      if (buffer_.size() > 0) {
        // The copy is bounded by the rest of this body, so bytes of a pipelined next request stay
        // in buffer_. For example, 10 buffered, 4 remaining and room for 100 copies 4.
        size_t n = std::min<uint64_t>({buffer_.size(), buf.size() - filled, remaining_});
        asio::buffer_copy(asio::buffer(buf.data() + filled, n), buffer_.data());
        buffer_.consume(n);
        remaining_ -= n;
        return AfterBodyBytes(buf, filled + n, done);
      }
      // The read is limited to the room left and the body left, so it never takes bytes of a
      // following request.
      size_t want = std::min<uint64_t>(buf.size() - filled, remaining_);
      stream_.async_read_some(
          asio::buffer(buf.data() + filled, want),
          [self = this->shared_from_this(), buf, filled, done](error_code ec, size_t n) {
            self->remaining_ -= n;
            if (ec) return self->FailBody(ec, filled + n, done);
            self->AfterBodyBytes(buf, filled + n, done);
          });
      return;
    }
    // With buffer_body the parser decodes chunks straight into the caller's span, and body.size
    // counts down as the span fills.
    auto& body = parser_->get().body();
    body.data = buf.data() + filled;
    body.size = buf.size() - filled;
    bhttp::async_read_some(
        stream_, buffer_, *parser_,
        [self = this->shared_from_this(), buf, filled, done](error_code ec, size_t) {
          // Bytes gained are the room given minus what the parser left: room 100 with 60 left
          // means filled grows by 40.
          size_t total = filled + (buf.size() - filled) - self->parser_->get().body().size;
          // need_buffer only means the span is full, which is success here.
          if (ec == bhttp::error::need_buffer) ec = {};
          if (ec) return self->FailBody(ec, total, done);
          self->AfterBodyBytes(buf, total, done);
        });
  }

  // Returns as soon as the body ends or buf is full. Otherwise reading goes on only while bytes
  // are already at hand, so a read that has data never waits. A read with nothing yet always
  // continues, because ReadBody must return at least one byte.
  void AfterBodyBytes(std::span<char> buf, size_t filled, ReadDone done) {
    if (chunked_ ? parser_->is_done() : remaining_ == 0) {
      OnBodyDone();
      return done(filled);
    }
    if (filled == buf.size()) return done(filled);
    if (filled == 0 || buffer_.size() > 0 || PendingBytes() > 0) {
      return BodyStep(buf, filled, done);
    }
    done(filled);
  }

  void FailBody(error_code ec, size_t filled, ReadDone done) {
    Error err = BodyError(ec);
    read_closed_ = true;
    body_error_ = err;
    if (ex_) ex_->ctx->Cancel();
    if (filled > 0) return done(filled);  // the error comes with the next read
    done(Fail(err));
  }

  // Errors map in order, first match wins: a read timeout is "i/o timeout"; a closed connection
  // reports its request context's error, if any; a cut-off body is "unexpected EOF"; Beast parse
  // errors become "http: ...".
  Error BodyError(error_code ec) {
    if (read_timed_out_) return Error("i/o timeout", ErrorKind::kDeadlineExceeded);
    if (state_ == State::kClosed) {
      if (ex_ && ex_->ctx->Err()) return *ex_->ctx->Err();
      return ClosedError();
    }
    if (ec == asio::error::eof || ec == bhttp::error::partial_message ||
        ec == bhttp::error::end_of_stream || ec == asio::ssl::error::stream_truncated) {
      return Error("unexpected EOF", ErrorKind::kUnexpectedEOF);
    }
    if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category()) {
      return Error("http: " + ToLowerASCII(ec.message()), ErrorKind::kInvalid);
    }
    return NetError(ec);
  }

  // The body deadline is lifted, and from here Peek watches for the next request or for the peer
  // leaving.
  void OnBodyDone() {
    body_done_ = true;
    if (state_ == State::kActive) ArmRead({});
    Peek();
  }

  // Bytes readable without blocking: the socket's count plus, for TLS, the decrypted bytes OpenSSL
  // holds. A failing query counts as none, so the read returns what it already has.
  size_t PendingBytes() {
    error_code ec;
    size_t n = Socket().available(ec);
    if constexpr (kTls) n += static_cast<size_t>(std::max(0, SSL_pending(stream_.native_handle())));
    return ec ? 0 : n;
  }

  // --- answer ---

  Error WriteFailed(error_code ec) {
    broken_ = true;
    read_closed_ = true;
    if (ex_) ex_->ctx->Cancel();
    if (write_timed_out_) return Error("i/o timeout", ErrorKind::kDeadlineExceeded);
    if (state_ == State::kClosed) return ClosedError();
    return NetError(ec);
  }

  // keep_alive_ can only go from true to false here: both the writer's choice and the exchange's
  // must allow keep-alive. An empty tail or a broken connection goes straight to AfterResponse.
  void DoFinish(std::string tail, bool keep_alive) {
    if (!keep_alive) keep_alive_ = false;
    if (ex_ && !ex_->keep_alive) keep_alive_ = false;
    if (tail.empty() || broken_ || state_ == State::kClosed) {
      AfterResponse();
      return;
    }
    response_started_ = true;
    // The tail is owned by the completion handler until the write ends.
    auto data = std::make_shared<std::string>(std::move(tail));
    asio::async_write(stream_, asio::buffer(*data),
                      [self = this->shared_from_this(), data](error_code ec, size_t) {
                        if (ec) self->WriteFailed(ec);
                        self->AfterResponse();
                      });
  }

  // Decides what follows the answer. The connection is kept only if nothing failed, neither side
  // asked to close and the server is not stopping. An unread body is drained first, except when
  // 100 Continue was never sent or more than kMaxDrain of a fixed-length body remains; for
  // example, 300 KiB left closes instead.
  void AfterResponse() {
    write_timer_.cancel();
    ex_.reset();
    if (state_ == State::kClosed || state_ == State::kClosing) return;
    bool keep = keep_alive_ && !broken_ && !read_closed_ && !srv_->shutting.load();
    if (keep && !body_done_) {
      if ((expect_continue_ && !continue_sent_) || (!chunked_ && remaining_ > kMaxDrain)) {
        keep = false;
      } else {
        Drain(0);
        return;
      }
    }
    if (!keep) {
      GracefulClose();
      return;
    }
    parser_.reset();
    state_ = State::kIdle;
    // Pipelined bytes already buffered start the next header at once, with no peek.
    if (buffer_.size() > 0) {
      StartHeader();
      return;
    }
    // The idle wait uses idle_timeout, or read_timeout when it is zero; when both are zero, the
    // read deadline is lifted.
    auto idle = Config().idle_timeout.count() ? Config().idle_timeout : Config().read_timeout;
    ArmRead(idle);
    Peek();
  }

  // Reads and drops the rest of a small unread body so the connection can
  // serve the next request.
  void Drain(uint64_t drained) {
    if (body_done_) {
      AfterResponse();
      return;
    }
    // Gives up once more than kMaxDrain bytes were dropped, as with a chunked body that keeps
    // going, or once reading has ended.
    if (drained > kMaxDrain || read_closed_) {
      GracefulClose();
      return;
    }
    // One kDrainTime deadline covers the whole drain; it is armed on the first call only.
    if (drained == 0) ArmRead(std::chrono::duration_cast<std::chrono::milliseconds>(kDrainTime));
    if (!scratch_) scratch_ = std::make_unique<std::array<char, 16384>>();
    // Reading through StartBodyRead keeps chunked decoding and remaining_ correct. When the body
    // ends, the next Drain sees body_done_ and returns to AfterResponse.
    StartBodyRead(*scratch_, [self = this->shared_from_this(), drained](Result<size_t> r) {
      if (!r) {
        self->GracefulClose();
        return;
      }
      self->Drain(drained + *r);
    });
  }

  // Go's order: send what is left, stop writing, read a little more so the
  // peer sees our answer before any reset, then close.
  void GracefulClose() {
    if (state_ == State::kClosed || state_ == State::kClosing) return;
    state_ = State::kClosing;
    // Unregistered now so Shutdown need not wait out the linger; CloseNow skips unregistering in
    // kClosing.
    srv_->Unregister(this);
    if (ex_) ex_->ctx->Cancel();
    write_timer_.cancel();
    error_code ec;
    // Half-close: the peer gets FIN after the queued answer while this side keeps reading.
    Socket().shutdown(tcp::socket::shutdown_send, ec);
    ArmRead(std::chrono::duration_cast<std::chrono::milliseconds>(kLingerTime));
    // A peek still pending continues into Linger through OnPeek.
    if (!peek_pending_) Linger();
  }

  // Reads and drops data until EOF, an error, the linger deadline (which closes the socket) or
  // more than kMaxLinger bytes.
  void Linger() {
    if (state_ != State::kClosing || lingered_ > kMaxLinger) {
      CloseNow();
      return;
    }
    if (!scratch_) scratch_ = std::make_unique<std::array<char, 16384>>();
    Socket().async_read_some(asio::buffer(*scratch_),
                             [self = this->shared_from_this()](error_code ec, size_t n) {
                               if (ec) {
                                 self->CloseNow();
                                 return;
                               }
                               self->lingered_ += n;
                               self->Linger();
                             });
  }

  // kActive makes CloseIfIdle leave the connection alone while the error answer is written;
  // afterwards it closes whatever the write result was.
  void ReplyAndClose(int status, std::string_view text) {
    state_ = State::kActive;
    auto data = std::make_shared<std::string>(
        fmt::format("HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\n"
                    "Connection: close\r\n\r\n{}",
                    status, StatusText(status), text));
    asio::async_write(stream_, asio::buffer(*data),
                      [self = this->shared_from_this(), data](error_code, size_t) {
                        self->GracefulClose();
                      });
  }

  // The last step, safe to repeat: both directions are marked dead, the request and timers are
  // cancelled, and the socket is closed, which aborts pending reads and writes with
  // operation_aborted.
  void CloseNow() {
    if (state_ == State::kClosed) return;
    if (state_ != State::kClosing) srv_->Unregister(this);
    state_ = State::kClosed;
    broken_ = true;
    read_closed_ = true;
    if (ex_) ex_->ctx->Cancel();
    read_timer_.cancel();
    write_timer_.cancel();
    error_code ec;
    Socket().close(ec);
  }

  // --- deadlines ---

  void ArmRead(std::chrono::milliseconds d) {
    if (!d.count()) {
      ++read_gen_;
      read_timer_.cancel();
      return;
    }
    ArmReadAt(std::chrono::steady_clock::now() + d);
  }

  void ArmReadAt(SteadyTime at) {
    uint64_t gen = ++read_gen_;
    read_timer_.expires_at(at);
    read_timer_.async_wait([self = this->shared_from_this(), gen](error_code ec) {
      if (ec || gen != self->read_gen_) return;
      self->OnReadDeadline();
    });
  }

  // Outside a running handler, a read deadline ends the connection. While one runs, only the
  // receive side is shut, so the pending body read fails with "i/o timeout".
  void OnReadDeadline() {
    read_timed_out_ = true;
    if (state_ == State::kActive) {
      // Fails the pending body read only; the answer can still go out.
      error_code ec;
      Socket().shutdown(tcp::socket::shutdown_receive, ec);
      return;
    }
    CloseNow();
  }

  // One deadline covers the whole answer. It is armed when the handler starts and cancelled in
  // AfterResponse; on expiry the connection closes, and WriteFailed reports "i/o timeout".
  void ArmWrite(std::chrono::milliseconds d) {
    uint64_t gen = ++write_gen_;
    write_timer_.expires_after(d);
    write_timer_.async_wait([self = this->shared_from_this(), gen](error_code ec) {
      if (ec || gen != self->write_gen_) return;
      self->write_timed_out_ = true;
      self->CloseNow();
    });
  }

  ServerCore* srv_;
  Stream stream_;
  asio::steady_timer read_timer_;
  asio::steady_timer write_timer_;
  uint64_t read_gen_ = 0;
  uint64_t write_gen_ = 0;
  std::string remote_;
  beast::flat_buffer buffer_;
  std::unique_ptr<bhttp::request_parser<bhttp::buffer_body>> parser_;
  std::unique_ptr<std::array<char, 16384>> scratch_;
  State state_ = State::kNew;
  // The target of the TLS one-byte peek; it is a member so it outlives the async read.
  char peek_byte_ = 0;
  bool peek_pending_ = false;
  bool read_closed_ = false;  // EOF or a read error: no further request
  bool broken_ = false;       // nothing more can be written
  bool read_timed_out_ = false;
  bool write_timed_out_ = false;
  uint64_t lingered_ = 0;
  SteadyTime request_start_;
  // The current request.
  std::shared_ptr<Exchange> ex_;
  bool chunked_ = false;
  // Bytes of a fixed-length body not yet taken from buffer_ or the socket.
  uint64_t remaining_ = 0;
  // True between requests, so a body read with no request returns 0.
  bool body_done_ = true;
  bool expect_continue_ = false;
  bool continue_sent_ = false;
  bool response_started_ = false;
  bool keep_alive_ = true;
  std::optional<Error> body_error_;
};

// The ALPN choice: HTTP/1.1 when the client offers it.
int SelectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void*) {
  // Walks the client's list of length-prefixed protocol names; for example, an entry "h2" first
  // moves i past its 1+2 bytes to the next entry.
  static constexpr unsigned char kH1[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  for (unsigned int i = 0; i < inlen;) {
    unsigned int len = in[i];
    // An entry that runs past the list ends the walk. Without an http/1.1 entry, NOACK lets the
    // handshake go on without ALPN.
    if (i + 1 + len > inlen) break;
    if (len == 8 && std::equal(in + i + 1, in + i + 1 + len, kH1 + 1)) {
      *out = in + i + 1;
      *outlen = static_cast<unsigned char>(len);
      return SSL_TLSEXT_ERR_OK;
    }
    i += 1 + len;
  }
  return SSL_TLSEXT_ERR_NOACK;
}

// An empty OpenSSL message becomes "unknown error".
std::string SslErrorText(const error_code& ec) {
  std::string text = ec.message();
  return text.empty() ? "unknown error" : ToLowerASCII(text);
}

}  // namespace

struct Server::Impl : ServerCore {
  using ServerCore::ServerCore;
};

Status ServerCore::LoadTLS() {
  if (config.tls_cert_file.empty() || config.tls_key_file.empty()) {
    return Fail("tls: both a certificate and a key file are required", ErrorKind::kInvalid);
  }
  auto cert = os::ReadFile(config.tls_cert_file);
  if (!cert) return Fail(cert.error());
  auto key = os::ReadFile(config.tls_key_file);
  if (!key) return Fail(key.error());
  asio::ssl::context ctx(asio::ssl::context::tls_server);
  ctx.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                  asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                  asio::ssl::context::no_tlsv1_1 | asio::ssl::context::single_dh_use);
  error_code ec;
  ctx.use_certificate_chain(asio::buffer(*cert), ec);
  if (ec) return Fail("tls: failed to load certificate " + config.tls_cert_file + ": " + SslErrorText(ec));
  ctx.use_private_key(asio::buffer(*key), asio::ssl::context::pem, ec);
  if (ec) return Fail("tls: failed to load private key " + config.tls_key_file + ": " + SslErrorText(ec));
  if (SSL_CTX_check_private_key(ctx.native_handle()) != 1) {
    return Fail("tls: private key does not match public key", ErrorKind::kInvalid);
  }
  // Idle TLS connections give back OpenSSL's read and write buffers.
  SSL_CTX_set_mode(ctx.native_handle(), SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_alpn_select_cb(ctx.native_handle(), SelectAlpn, nullptr);
  tls.emplace(std::move(ctx));
  return {};
}

// A second call returns success without binding again; once stopping has begun, Start fails with
// ServerClosedError.
Status ServerCore::Start() {
  std::lock_guard lock(mu);
  if (started) return {};
  if (stopping) return Fail(ServerClosedError());
  os::RaiseOpenFileLimit();
  const std::string& addr = config.addr;
  auto hp = net::SplitHostPort(addr);
  if (!hp) return Fail(hp.error().Wrap("listen tcp"));
  // Ports 0 to 65535 are accepted; 0 lets the system pick a free port, which Addr then reports.
  auto port = ParseInt64(hp->port);
  if (!port || *port < 0 || *port > 65535) {
    return Fail("listen tcp: lookup tcp/" + hp->port + ": unknown port", ErrorKind::kInvalid);
  }
  error_code ec;
  tcp::endpoint ep;
  bool dual_stack = false;
  // An empty host listens on IPv6 with v6_only turned off, so one socket takes IPv4 too.
  if (hp->host.empty()) {
    ep = tcp::endpoint(tcp::v6(), static_cast<uint16_t>(*port));
    dual_stack = true;
  } else {
    auto ip = asio::ip::make_address(hp->host, ec);
    if (!ec) {
      ep = tcp::endpoint(ip, static_cast<uint16_t>(*port));
    } else {
      tcp::resolver resolver(io);
      auto results = resolver.resolve(hp->host, hp->port, ec);
      if (ec || results.empty()) {
        return Fail("listen tcp: lookup " + hp->host + ": no such host", ErrorKind::kNotFound);
      }
      ep = results.begin()->endpoint();
      for (const auto& r : results) {
        if (r.endpoint().address().is_v4()) {
          ep = r.endpoint();
          break;
        }
      }
    }
  }
  std::string prefix = "listen tcp " + addr + ": ";
  acceptor.open(ep.protocol(), ec);
  if (ec && dual_stack) {  // no IPv6 here: all IPv4 interfaces then
    ep = tcp::endpoint(tcp::v4(), static_cast<uint16_t>(*port));
    dual_stack = false;
    ec.clear();
    acceptor.open(ep.protocol(), ec);
  }
  if (ec) return Fail(NetError(ec).Wrap(prefix + "socket"));
  if (dual_stack) acceptor.set_option(asio::ip::v6_only(false), ec);
  // reuse_address lets a restart bind while old connections still sit in TIME_WAIT.
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  acceptor.bind(ep, ec);
  if (ec) {
    acceptor.close();
    return Fail(NetError(ec).Wrap(prefix + "bind"));
  }
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    acceptor.close();
    return Fail(NetError(ec).Wrap(prefix + "listen"));
  }
  // Setting either file turns TLS on; LoadTLS then requires both.
  if (!config.tls_cert_file.empty() || !config.tls_key_file.empty()) {
    if (auto s = LoadTLS(); !s) {
      acceptor.close();
      return s;
    }
  }
  auto local = acceptor.local_endpoint(ec);
  bound_addr = EndpointText(local);
  // Dual-stack listening is reported with host "::" and the bound port.
  if (dual_stack) bound_addr = net::JoinHostPort("::", std::to_string(local.port()));
  started = true;
  int n = config.io_threads;
  // The default number of I/O threads is hardware concurrency clamped to 1..4; for example, 16
  // cores give 4, and an unknown count gives 1.
  if (n <= 0) n = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 4u));
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([this] {
      for (;;) {
        try {
          io.run();
          return;
        } catch (...) {
          // A failing completion must not end the I/O thread.
        }
      }
    });
  }
  // Accepting starts on the acceptor's strand, where BeginStop also closes the acceptor.
  asio::post(acceptor.get_executor(), [this] { DoAccept(); });
  return {};
}

void ServerCore::DoAccept() {
  acceptor.async_accept(asio::make_strand(io), [this](error_code ec, tcp::socket sock) {
    // A closed acceptor ends the accept loop.
    if (!acceptor.is_open() || ec == asio::error::operation_aborted) return;
    if (ec) {  // e.g. out of descriptors: back off, as Go does
      // Back-off doubles from 5 ms up to 1 s (0 becomes 5, then 10, 20 … 1000), and a successful
      // accept resets it.
      retry_delay = std::clamp(retry_delay * 2, std::chrono::milliseconds(5),
                               std::chrono::milliseconds(1000));
      accept_retry.expires_after(retry_delay);
      accept_retry.async_wait([this](error_code wec) {
        if (!wec) DoAccept();
      });
      return;
    }
    retry_delay = std::chrono::milliseconds(0);
    error_code opt;
    sock.set_option(tcp::no_delay(true), opt);
    sock.set_option(asio::socket_base::keep_alive(true), opt);
    std::string remote = EndpointText(sock.remote_endpoint(opt));
    // Each accepted socket already has its own strand executor, which Conn uses for all its work.
    if (tls) {
      std::make_shared<Conn<SslStream>>(this, SslStream(std::move(sock), *tls), std::move(remote))
          ->Start();
    } else {
      std::make_shared<Conn<tcp::socket>>(this, std::move(sock), std::move(remote))->Start();
    }
    // The next accept is queued only after this socket is handed off, so one accept is pending at
    // a time.
    DoAccept();
  });
}

// The flags are set first, so Serve returns and new answers say close. The acceptor is then closed
// on its strand, and acceptor_closed tells Shutdown the accept loop is over.
void ServerCore::BeginStop() {
  {
    std::lock_guard lock(mu);
    stopping = true;
    shutting = true;
    cv.notify_all();
  }
  asio::post(acceptor.get_executor(), [this] {
    error_code ec;
    acceptor.close(ec);
    accept_retry.cancel();
    std::lock_guard lock(mu);
    acceptor_closed = true;
    cv.notify_all();
  });
}

// Polls every 100 ms, asking idle connections to close each round, since busy ones become idle as
// their answers finish. Returns when none remain and the acceptor is closed or was never started;
// otherwise returns ctx's error, leaving the remaining connections open.
Status ServerCore::Shutdown(const ContextPtr& ctx) {
  BeginStop();
  uint64_t wake = ctx->OnDone([this] {
    std::lock_guard lock(mu);
    cv.notify_all();
  });
  Status result;
  for (;;) {
    ForEachConn([](ConnBase& c) { c.CloseIfIdle(); });
    std::unique_lock lock(mu);
    if (conns.empty() && (acceptor_closed || !started)) break;
    if (auto err = ctx->Err()) {
      result = Fail(*err);
      break;
    }
    cv.wait_for(lock, std::chrono::milliseconds(100));
  }
  ctx->RemoveAction(wake);
  return result;
}

// The order is: stop new handlers, stop accepting, cancel every request context, then close every
// connection on its strand. Close does not wait for any of this to complete.
void ServerCore::Close() {
  workers.Close();  // from here on no handler starts, so none can outlive the I/O threads
  BeginStop();
  base_ctx->Cancel();
  ForEachConn([](ConnBase& c) { c.ForceClose(); });
}

// Dropping the work guard lets io.run return once nothing is pending, and stop makes it return
// now.
void ServerCore::Stop() {
  work.reset();
  io.stop();
  for (auto& t : threads) t.join();
  threads.clear();
}

Server::Server(ServerConfig config) : impl_(std::make_unique<Impl>(std::move(config))) {}

// Workers must finish before the I/O threads are joined, because a running handler waits on
// completions that only those threads run.
Server::~Server() {
  impl_->Close();
  impl_->workers.Wait();  // handlers see their contexts cancelled and sockets closed
  impl_->Stop();
}

Status Server::Start() { return impl_->Start(); }

// Empty until Start succeeds.
std::string Server::Addr() const {
  std::lock_guard lock(impl_->mu);
  return impl_->bound_addr;
}

// Blocks until Shutdown or Close sets stopping, then always returns ServerClosedError; the serving
// itself happens on the I/O threads.
Status Server::Serve() {
  if (auto s = impl_->Start(); !s) return s;
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait(lock, [&] { return impl_->stopping; });
  return Fail(ServerClosedError());
}

Status Server::Shutdown(const ContextPtr& ctx) { return impl_->Shutdown(ctx); }

void Server::Close() { impl_->Close(); }

}  // namespace platform::http
