#include "platform/http/connection.h"

#include <algorithm>
#include <limits>

#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "platform/base/strings.h"
#include "platform/http/h2/session.h"
#include "platform/http/server_core.h"

namespace platform::http {
namespace {

namespace asio = boost::asio;

// After an early answer the peer may still be sending a large body; reading
// (and dropping) it for a bounded time lets the peer see the answer instead of
// a connection reset caused by unread data at close.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr uint64_t kMaxLinger = 256 << 20;
constexpr size_t kMinHeaderRead = 512;
constexpr size_t kMaxHeaderRead = 64 << 10;
// A head's buffer up to kSmallHead is never refused for the sake of the
// server-wide budget, and is left as it is once the head is parsed.
constexpr size_t kMaxHeaderLine = 64 << 10;

}  // namespace

void StartConnection(ServerCore& srv, tcp::socket socket, std::string remote) {
  auto transport = srv.tls ? NewTlsTransport(std::move(socket), *srv.tls)
                           : NewTcpTransport(std::move(socket));
  std::make_shared<Connection>(srv, std::move(transport), std::move(remote))->Start();
}

Result<size_t> BodyReader::Read(std::span<char> buf) {
  if (eof_ || buf.empty()) return 0;
  auto n = conn_->ReadBody(buf);
  if (n && *n == 0) eof_ = true;
  return n;
}

Connection::Connection(ServerCore& srv, std::unique_ptr<Transport> transport, std::string remote)
    : srv_(srv),
      transport_(std::move(transport)),
      executor_(Socket().get_executor()),
      read_timer_(executor_),
      write_timer_(executor_),
      remote_(std::move(remote)) {}

Connection::~Connection() {
  srv_.read_buffer_bytes -= buffer_accounted_;
  srv_.header_bytes -= header_charged_;
  if (awaiting_body_) --srv_.awaiting_body;
}

const ServerConfig& Connection::Config() const { return srv_.config; }

void Connection::Start() {
  srv_.Register(Self());
  asio::post(executor_, [self = Self()] { self->Begin(); });
}

// --- any thread ---

void Connection::CloseIfIdle() {
  asio::post(executor_, [self = Self()] {
    if (self->state_ == State::kNew || self->state_ == State::kIdle) self->CloseNow();
  });
}

void Connection::ForceClose() {
  asio::post(executor_, [self = Self()] { self->CloseNow(); });
}

// --- connection life ---

void Connection::Begin() {
  if (state_ == State::kClosed) return;
  error_code nb;
  Socket().non_blocking(true, nb);  // the readiness peek must never block
  auto first = Config().read_header_timeout.count() ? Config().read_header_timeout
                                                     : Config().read_timeout;
  ArmRead(first);
  transport_->Handshake([self = Self()](error_code ec) {
    if (ec) {
      self->CloseNow();
      return;
    }
    if (self->state_ == State::kClosed) return;
    if (self->transport_->Alpn() == "h2") {
      self->HandOverToHttp2();
      return;
    }
    self->Peek();
  });
}

// The peer chose HTTP/2: the stream goes to a session of that protocol and
// this connection ends without closing it.
void Connection::HandOverToHttp2() {
  ++read_gen_;
  ++write_gen_;
  read_timer_.cancel();
  write_timer_.cancel();
  state_ = State::kClosed;
  broken_ = true;
  read_closed_ = true;
  // The session registers before this connection leaves the registry, so a
  // shutdown never finds the server empty in between.
  StartHttp2Session(srv_, std::move(transport_), remote_);
  srv_.Unregister(this);
}

// Waits for the next request's first byte, and notices a peer that goes
// away while a handler runs. Idle connections hold no buffer.
void Connection::Peek() {
  if (peek_pending_ || read_closed_ || state_ == State::kClosed) return;
  if (buffer_.size() > 0) {
    OnPeek({});
    return;
  }
  buffer_.Shrink();
  AccountBuffer();
  peek_pending_ = true;
  transport_->WaitReadable(&peek_byte_, [self = Self()](error_code ec, size_t n) {
    self->peek_pending_ = false;
    if (!ec && n == 1 && self->state_ != State::kClosed) {
      self->buffer_.Prepare(1)[0] = self->peek_byte_;
      self->buffer_.Commit(1);
      self->AccountBuffer();
    }
    self->OnPeek(ec);
  });
}

void Connection::OnPeek(error_code ec) {
  if (state_ == State::kClosed) return;
  if (state_ == State::kClosing) {
    if (ec) {
      CloseNow();
    } else {
      Linger();
    }
    return;
  }
  if (awaiting_body_) {
    awaiting_body_ = false;
    --srv_.awaiting_body;
    // A peer that left before its body gets no handler; a time-out lets the
    // handler see it on its first read.
    if (ec && !read_timed_out_) {
      CloseNow();
    } else {
      Dispatch();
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
  if (state_ == State::kNew || state_ == State::kIdle) StartHeader();
}

void Connection::StartHeader() {
  state_ = State::kHeader;
  srv_.MarkBusy(this);
  line_length_ = 0;
  request_start_ = std::chrono::steady_clock::now();
  parser_ = std::make_unique<RequestParser>(Config().max_header_bytes);
  auto header_limit = Config().read_header_timeout;
  if (Config().read_timeout.count() &&
      (!header_limit.count() || Config().read_timeout < header_limit)) {
    header_limit = Config().read_timeout;
  }
  ArmRead(header_limit);
  ReadHeader();
}

// Parses what is buffered, then reads more until the head is complete.
void Connection::ReadHeader() {
  if (buffer_.size() > 0) {
    ParseStatus status;
    buffer_.Consume(parser_->ParseHead(buffer_.data(), status));
    if (status != ParseStatus::kNeedMore) return OnHeader(status);
  }
  size_t want = std::clamp(buffer_.capacity() - buffer_.size(), kMinHeaderRead, kMaxHeaderRead);
  if (!ChargeHeader(buffer_.CapacityFor(want))) {
    ReplyAndClose(431, "431 Request Header Fields Too Large");
    return;
  }
  std::span<char> room = buffer_.Prepare(want).first(want);
  AccountBuffer();
  transport_->ReadSome(room, [self = Self(), room](error_code ec, size_t n) {
    if (self->state_ == State::kClosed) return;
    self->buffer_.Commit(n);
    if (ec) {  // the peer left or went silent before a whole head
      self->CloseNow();
      return;
    }
    if (self->LineTooLong(room.first(n))) {
      self->ReplyAndClose(431, "431 Request Header Fields Too Large");
      return;
    }
    self->ReadHeader();
  });
}

// Follows the length of the current head line through newly read bytes, so
// that an overlong line is refused as soon as it is seen.
bool Connection::LineTooLong(std::span<const char> fresh) {
  for (char c : fresh) {
    line_length_ = c == '\n' ? 0 : line_length_ + 1;
    if (line_length_ > kMaxHeaderLine) return true;
  }
  return false;
}

// Counts the head buffer's growth to capacity against the server-wide
// budget; false when a head past kSmallHead would overdraw it.
bool Connection::ChargeHeader(size_t capacity) {
  return srv_.ChargeHeader(&header_charged_, capacity);
}

void Connection::ReleaseHeader() { srv_.ReleaseHeader(&header_charged_); }

void Connection::AccountBuffer() {
  size_t now = buffer_.capacity();
  srv_.read_buffer_bytes += now - buffer_accounted_;  // wraps correctly when smaller
  buffer_accounted_ = now;
}

void Connection::OnHeader(ParseStatus status) {
  ReleaseHeader();
  if (status == ParseStatus::kTooLarge) {
    ReplyAndClose(431, "431 Request Header Fields Too Large");
    return;
  }
  if (status != ParseStatus::kDone) {
    ReplyAndClose(400, "400 Bad Request");
    return;
  }
  if (auto refusal = BeginRequest(parser_->head())) {
    ReplyAndClose(refusal->status, refusal->text);
    return;
  }
  if (!chunked_) parser_.reset();
  if (buffer_.capacity() > kSmallHead) {  // a large head is done with
    buffer_.Shrink();
    AccountBuffer();
  }
  state_ = State::kActive;
  continue_sent_ = false;
  response_started_ = false;
  body_error_.reset();
  keep_alive_ = true;
  if (Config().read_timeout.count()) {
    ArmReadAt(request_start_ + Config().read_timeout);
  } else {
    ArmRead({});
  }
  if (Config().write_timeout.count()) ArmWrite(Config().write_timeout);
  if (body_done_) OnBodyDone();
  // A handler would only sit waiting for the body: it gets its thread once
  // body bytes are here. With "Expect: 100-continue" the peer waits for us.
  if (!body_done_ && !expect_continue_ && buffer_.size() == 0) {
    AwaitBody();
    return;
  }
  Dispatch();
}

void Connection::AwaitBody() {
  awaiting_body_ = true;
  ++srv_.awaiting_body;
  Peek();
}

// Checks the head and makes the request out of it.
std::optional<Connection::Refusal> Connection::BeginRequest(RequestHead& head) {
  if (head.version != 10 && head.version != 11) {
    return Refusal{505, "505 HTTP Version Not Supported"};
  }
  auto ex = std::make_shared<Exchange>(this);
  Request& r = ex->req;
  r.method = std::move(head.method);
  r.target = std::move(head.target);
  r.proto = head.version == 11 ? "HTTP/1.1" : "HTTP/1.0";
  r.headers = std::move(head.headers);
  if (!SetTarget(r, r.target)) return Refusal{400, "400 Bad Request"};
  r.host = r.headers.Get("Host");
  if (head.version == 11 && !r.headers.Has("Host")) {
    return Refusal{400, "400 Bad Request: missing required Host header"};
  }
  chunked_ = head.chunked;
  if (chunked_) {
    body_done_ = parser_->done();
  } else {
    remaining_ = head.content_length.value_or(0);
    if (remaining_ > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return Refusal{400, "400 Bad Request"};
    }
    r.content_length = static_cast<int64_t>(remaining_);
    body_done_ = remaining_ == 0;
  }
  expect_continue_ = false;
  std::string expect = r.headers.Get("Expect");
  if (!expect.empty()) {
    if (!EqualFoldASCII(expect, "100-continue") || head.version != 11) {
      return Refusal{417, "417 Expectation Failed"};
    }
    expect_continue_ = !body_done_;
  }
  r.remote_addr = remote_;
  r.tls = transport_->tls();
  ex->ctx = Context::WithCancel(srv_.base_ctx);
  r.context = ex->ctx;
  r.body = &ex->body;
  ex->head = r.method == "HEAD";
  ex->version = head.version;
  ex->keep_alive = head.keep_alive && !srv_.shutting.load();
  ex_ = std::move(ex);
  return std::nullopt;
}

// Runs the handler on a worker thread.
void Connection::Dispatch() {
  bool submitted = srv_.workers.Submit([self = Self(), ex = ex_, &srv = srv_] {
    ++srv.handlers;
    Http1ResponseWriter w(*self, ex->head, ex->version, ex->keep_alive, srv.shutting);
    bool ok = true;
    try {
      srv.RunHandler(ex->req, w);
    } catch (...) {
      ok = false;  // the connection is dropped, as for a broken answer
    }
    w.Finish(ok);
    ex->ctx->Cancel();
    --srv.handlers;
  });
  if (!submitted) CloseNow();  // the server is closed
}

// --- the close ---

// Sends what is left, stops writing, reads a little more so the peer sees
// our answer before any reset, then closes.
void Connection::GracefulClose() {
  if (state_ == State::kClosed || state_ == State::kClosing) return;
  state_ = State::kClosing;
  srv_.Unregister(this);
  if (ex_) ex_->ctx->Cancel();
  write_timer_.cancel();
  error_code ec;
  Socket().shutdown(tcp::socket::shutdown_send, ec);
  ArmRead(std::chrono::duration_cast<std::chrono::milliseconds>(kLingerTime));
  if (!peek_pending_) Linger();
}

void Connection::Linger() {
  if (state_ != State::kClosing || lingered_ > kMaxLinger) {
    CloseNow();
    return;
  }
  Socket().async_read_some(asio::buffer(Scratch().data(), Scratch().size()),
                           [self = Self()](error_code ec, size_t n) {
                             if (ec) {
                               self->CloseNow();
                               return;
                             }
                             self->lingered_ += n;
                             self->Linger();
                           });
}

void Connection::ReplyAndClose(int status, std::string_view text) {
  ReleaseHeader();
  buffer_ = ReadBuffer();  // nothing more is read but the linger's discards
  AccountBuffer();
  state_ = State::kActive;
  auto data = std::make_shared<std::string>(
      fmt::format("HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\n"
                  "Connection: close\r\n\r\n{}",
                  status, StatusText(status), text));
  std::string_view piece = *data;
  transport_->Write({&piece, 1}, [self = Self(), data](error_code, size_t) {
    self->GracefulClose();
  });
}

void Connection::CloseNow() {
  if (state_ == State::kClosed) return;
  if (state_ != State::kClosing) srv_.Unregister(this);
  state_ = State::kClosed;
  broken_ = true;
  read_closed_ = true;
  if (ex_) ex_->ctx->Cancel();
  if (awaiting_body_) {
    awaiting_body_ = false;
    --srv_.awaiting_body;
  }
  ReleaseHeader();
  read_timer_.cancel();
  write_timer_.cancel();
  error_code ec;
  Socket().close(ec);
  srv_.ResumeAccept();
  buffer_ = ReadBuffer();  // only now: the close ends any read into it
  AccountBuffer();
}

// --- deadlines ---

void Connection::ArmRead(std::chrono::milliseconds d) {
  if (!d.count()) {
    ++read_gen_;
    read_timer_.cancel();
    return;
  }
  ArmReadAt(std::chrono::steady_clock::now() + d);
}

void Connection::ArmReadAt(SteadyTime at) {
  Arm(read_timer_, read_gen_, at, &Connection::OnReadDeadline);
}

void Connection::ArmWrite(std::chrono::milliseconds d) {
  Arm(write_timer_, write_gen_, std::chrono::steady_clock::now() + d,
      &Connection::OnWriteDeadline);
}

// A timer whose firing counts only while gen still holds the value set
// here: re-arming or disarming makes an earlier firing void.
void Connection::Arm(boost::asio::steady_timer& timer, uint64_t& gen, SteadyTime at,
                     void (Connection::*fire)()) {
  uint64_t armed = ++gen;
  timer.expires_at(at);
  timer.async_wait([self = Self(), &gen, armed, fire](error_code ec) {
    if (ec || armed != gen) return;
    ((*self).*fire)();
  });
}

void Connection::OnReadDeadline() {
  read_timed_out_ = true;
  if (state_ == State::kActive) {
    // Fails the pending body read only; the answer can still go out.
    error_code ec;
    Socket().shutdown(tcp::socket::shutdown_receive, ec);
    return;
  }
  CloseNow();
}

void Connection::OnWriteDeadline() {
  write_timed_out_ = true;
  CloseNow();
}

}  // namespace platform::http
