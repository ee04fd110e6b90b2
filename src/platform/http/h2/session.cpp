// The life of an HTTP/2 connection: reading and writing frames, time-outs,
// graceful shutdown, the close, and the calls a handler's thread posts.
#include "platform/http/h2/session.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>

#include <boost/asio/post.hpp>

namespace platform::http {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

constexpr size_t kReadSize = 16 << 10;
constexpr size_t kWriteBatch = 64 << 10;  // frames gathered into one socket write
constexpr size_t kMaxStreams = 100;
// How long a connection that said GOAWAY may take to send it before the
// socket is closed anyway.
constexpr auto kCloseGrace = std::chrono::seconds(2);

std::chrono::milliseconds FirstNonZero(std::initializer_list<std::chrono::milliseconds> ds) {
  for (auto d : ds) {
    if (d.count()) return d;
  }
  return {};
}

}  // namespace

void StartHttp2Session(ServerCore& srv, std::unique_ptr<Transport> transport, std::string remote) {
  std::make_shared<Http2Session>(srv, std::move(transport), std::move(remote))->Start();
}

Http2Session::Http2Session(ServerCore& srv, std::unique_ptr<Transport> transport,
                           std::string remote)
    : srv_(srv),
      transport_(std::move(transport)),
      executor_(transport_->Socket().get_executor()),
      remote_(std::move(remote)),
      timer_(executor_),
      stream_limit_(std::clamp<size_t>(srv.config.max_handlers, 1, kMaxStreams)) {}

Http2Session::~Http2Session() {
  if (session_) nghttp2_session_del(session_);
  ReleaseReadBuffer();
}

const ServerConfig& Http2Session::Config() const { return srv_.config; }

// Runs on the strand, right after the TLS handshake.
void Http2Session::Start() {
  srv_.Register(Self());
  registered_ = true;
  if (!OpenSession()) {
    CloseNow();
    return;
  }
  // The client's preface and first request are due as a first HTTP/1
  // request would be.
  auto first = FirstNonZero({Config().read_header_timeout, Config().read_timeout,
                             Config().idle_timeout});
  if (first.count()) idle_deadline_ = Clock::now() + first;
  SendPending();
  ReadMore();
  Rearm();
}

// --- any thread ---

void Http2Session::CloseIfIdle() {
  asio::post(executor_, [self = Self()] {
    if (self->closed_) return;
    if (self->srv_.shutting.load()) {
      // Streams the peer opened so far are served; later ones are refused,
      // and the connection closes once the served ones are done.
      if (!self->goaway_sent_) {
        self->goaway_sent_ = true;
        (void)nghttp2_submit_goaway(self->session_, NGHTTP2_FLAG_NONE,
                                    nghttp2_session_get_last_proc_stream_id(self->session_),
                                    NGHTTP2_NO_ERROR, nullptr, 0);
      }
      self->SendPending();
      self->MaybeClose();
      return;
    }
    if (self->idle_) self->GoAway(NGHTTP2_NO_ERROR);
  });
}

void Http2Session::ForceClose() {
  asio::post(executor_, [self = Self()] { self->CloseNow(); });
}

// --- reading and writing ---

// Reads while the session wants to. With no stream open the connection
// holds no read buffer: it waits for one byte as an idle HTTP/1 connection
// does.
void Http2Session::ReadMore() {
  if (closed_ || reading_) return;
  if (!nghttp2_session_want_read(session_)) {
    MaybeClose();
    return;
  }
  reading_ = true;
  if (idle_ && transport_->Pending() == 0) {
    ReleaseReadBuffer();
    transport_->WaitReadable(&one_byte_, [self = Self()](error_code ec, size_t n) {
      self->OnRead(ec, &self->one_byte_, n);
    });
    return;
  }
  if (!read_buf_) {
    read_buf_ = std::make_unique_for_overwrite<char[]>(kReadSize);
    srv_.read_buffer_bytes += kReadSize;
  }
  transport_->ReadSome({read_buf_.get(), kReadSize}, [self = Self()](error_code ec, size_t n) {
    self->OnRead(ec, self->read_buf_.get(), n);
  });
}

void Http2Session::OnRead(error_code ec, const char* data, size_t n) {
  reading_ = false;
  if (closed_) return;
  if (n > 0) {
    auto rv = nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(data), n);
    if (rv < 0) {
      // A peer that broke the protocol: say GOAWAY where nghttp2 has not yet
      // and close once it is out.
      GoAway(NGHTTP2_PROTOCOL_ERROR);
      return;
    }
  }
  if (ec) {  // the peer left or the connection broke
    CloseNow();
    return;
  }
  SendPending();
  ReadMore();
  Rearm();
}

// Writes what the session has to send, a batch of frames at a time; one
// write at a time, so a peer that reads slowly holds the frames back.
// nghttp2's callbacks run inside the batching loop and must leave write_buf_
// alone.
void Http2Session::SendPending() {
  if (closed_ || writing_) return;
  write_buf_.clear();
  while (write_buf_.size() < kWriteBatch) {
    const uint8_t* data = nullptr;
    auto n = nghttp2_session_mem_send(session_, &data);
    if (n < 0) {
      CloseNow();
      return;
    }
    if (n == 0) break;
    write_buf_.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
  }
  if (closed_) return;  // a callback closed the connection
  if (write_buf_.empty()) {
    if (idle_) std::string().swap(write_buf_);  // an idle connection holds no buffer
    MaybeClose();
    return;
  }
  writing_ = true;
  write_started_ = Clock::now();
  std::string_view piece = write_buf_;
  transport_->Write({&piece, 1}, [self = Self()](error_code ec, size_t) {
    self->writing_ = false;
    if (self->closed_) return;
    if (ec) {
      self->CloseNow();
      return;
    }
    self->SendPending();
    self->ReadMore();
    self->Rearm();
  });
}

// Closes once the session has nothing left to read or write: after a GOAWAY
// when its streams are done.
void Http2Session::MaybeClose() {
  if (closed_ || writing_) return;
  if (nghttp2_session_want_read(session_) || nghttp2_session_want_write(session_)) return;
  CloseNow();
}

// Ends the connection with GOAWAY and code; the socket closes once the frame
// is out, or after a short grace.
void Http2Session::GoAway(uint32_t code) {
  goaway_sent_ = true;
  (void)nghttp2_session_terminate_session(session_, code);
  close_deadline_ = Clock::now() + kCloseGrace;
  SendPending();
  MaybeClose();
  Rearm();
}

void Http2Session::CloseNow() {
  if (closed_) return;
  closed_ = true;
  std::vector<std::shared_ptr<Http2Stream>> open;
  for (auto& [id, st] : streams_) open.push_back(st);
  streams_.clear();
  queue_.clear();
  for (auto& st : open) {
    DropStream(*st, Error("unexpected EOF", ErrorKind::kUnexpectedEOF),
               Error("http2: connection closed", ErrorKind::kClosed));
  }
  ++timer_gen_;
  timer_.cancel();
  error_code ec;
  transport_->Socket().close(ec);
  srv_.ResumeAccept();
  ReleaseReadBuffer();
  // The server waits for running handlers through the registry.
  if (registered_ && live_handlers_ == 0) {
    registered_ = false;
    srv_.Unregister(this);
  }
}

void Http2Session::ReleaseReadBuffer() {
  if (!read_buf_) return;
  read_buf_.reset();
  srv_.read_buffer_bytes -= kReadSize;
}

// Tells the server's registry whether a request is in progress here; an idle
// connection gets the idle time-out.
void Http2Session::UpdateIdle() {
  bool idle = streams_.empty() && live_handlers_ == 0;
  if (closed_ || idle == idle_) return;
  idle_ = idle;
  if (idle) {
    srv_.MarkIdle(this);
    auto d = FirstNonZero({Config().idle_timeout, Config().read_timeout});
    if (d.count() && idle_deadline_ == Http2Stream::kNever) idle_deadline_ = Clock::now() + d;
  } else {
    srv_.MarkBusy(this);
    idle_deadline_ = Http2Stream::kNever;
  }
  Rearm();
}

// --- deadlines: one timer for the earliest of the connection's and its
// streams' ---

void Http2Session::Rearm() {
  if (closed_) return;
  SteadyTime at = std::min(idle_deadline_, close_deadline_);
  for (auto& [id, st] : streams_) at = std::min(at, st->NextDeadline());
  if (at == timer_at_) return;
  timer_at_ = at;
  uint64_t gen = ++timer_gen_;
  if (at == Http2Stream::kNever) {
    timer_.cancel();
    return;
  }
  timer_.expires_at(at);
  timer_.async_wait([self = Self(), gen](error_code ec) {
    if (ec || gen != self->timer_gen_ || self->closed_) return;
    self->timer_at_ = Http2Stream::kNever;
    self->OnTimer();
  });
}

void Http2Session::OnTimer() {
  auto now = Clock::now();
  if (close_deadline_ <= now) {
    CloseNow();
    return;
  }
  if (idle_deadline_ <= now) {
    idle_deadline_ = Http2Stream::kNever;
    if (writing_) {  // not even the last answers were taken
      CloseNow();
      return;
    }
    GoAway(NGHTTP2_NO_ERROR);
    if (closed_) return;
  }
  StreamTimers(now);
  if (closed_) return;
  SendPending();
  Rearm();
}

void Http2Session::StreamTimers(SteadyTime now) {
  std::vector<std::shared_ptr<Http2Stream>> due;
  for (auto& [id, st] : streams_) {
    if (st->NextDeadline() <= now) due.push_back(st);
  }
  for (auto& st : due) {
    if (closed_) return;
    if (st->header_deadline <= now) {
      // A head's frames come back to back: one that stalls stalls the
      // whole connection.
      CloseNow();
      return;
    }
    if (st->read_deadline <= now) {
      st->read_deadline = Http2Stream::kNever;
      ReadTimedOut(st);
    }
    if (st->write_deadline <= now) {
      st->write_deadline = Http2Stream::kNever;
      WriteTimedOut(st, now);
    }
    if (st->linger_deadline <= now) {
      st->linger_deadline = Http2Stream::kNever;
      (void)nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_NO_ERROR);
    }
  }
}

// --- calls from a handler's thread ---

template <class F>
void Http2Session::OnStrand(const std::shared_ptr<ServerStream>& base, F fn) {
  auto st = std::static_pointer_cast<Http2Stream>(base);
  asio::post(executor_, [self = Self(), st = std::move(st), fn = std::move(fn)]() mutable {
    // Once the server is closing nothing more goes out: a handler that
    // returns on its cancelled context must not look answered.
    if (self->srv_.base_ctx->Done()) self->CloseNow();
    fn(*self, *st);
    if (self->closed_) return;
    self->SendPending();
    self->Rearm();
  });
}

void Http2Session::ReturnWindow(const std::shared_ptr<ServerStream>& st) {
  OnStrand(st, [](Http2Session& s, Http2Stream& st) {
    size_t n;
    {
      std::lock_guard lock(st.mu);
      n = st.unreturned;
      st.unreturned = 0;
      st.return_posted = false;
    }
    // On a closed stream this gives back the connection's window only.
    if (!s.closed_ && n > 0) (void)nghttp2_session_consume(s.session_, st.id, n);
  });
}

void Http2Session::SendContinue(const std::shared_ptr<ServerStream>& st) {
  OnStrand(st, [](Http2Session& s, Http2Stream& st) {
    if (s.closed_ || s.Find(st.id).get() != &st || st.responded) return;
    static const char kStatus[] = ":status";
    static const char k100[] = "100";
    nghttp2_nv nv{reinterpret_cast<uint8_t*>(const_cast<char*>(kStatus)),
                  reinterpret_cast<uint8_t*>(const_cast<char*>(k100)), sizeof kStatus - 1,
                  sizeof k100 - 1, NGHTTP2_NV_FLAG_NONE};
    (void)nghttp2_submit_headers(s.session_, NGHTTP2_FLAG_NONE, st.id, nullptr, &nv, 1,
                                 nullptr);
  });
}

void Http2Session::Respond(const std::shared_ptr<ServerStream>& st,
                           std::vector<Headers::Field> fields, bool body) {
  OnStrand(st, [fields = std::move(fields), body](Http2Session& s, Http2Stream& st) {
    if (s.closed_ || s.Find(st.id).get() != &st || st.responded) return;
    s.SubmitResponse(st, fields, body);
  });
}

void Http2Session::ResumeOutput(const std::shared_ptr<ServerStream>& st) {
  OnStrand(st, [](Http2Session& s, Http2Stream& st) {
    if (s.closed_ || s.Find(st.id).get() != &st || !st.responded) return;
    (void)nghttp2_session_resume_data(s.session_, st.id);
  });
}

void Http2Session::Reset(const std::shared_ptr<ServerStream>& st) {
  OnStrand(st, [](Http2Session& s, Http2Stream& st) {
    if (s.closed_ || s.Find(st.id).get() != &st) return;
    (void)nghttp2_submit_rst_stream(s.session_, NGHTTP2_FLAG_NONE, st.id, NGHTTP2_INTERNAL_ERROR);
  });
}

void Http2Session::HandlerReturned(const std::shared_ptr<Http2Stream>& st) {
  OnStrand(st, [](Http2Session& s, Http2Stream& st) {
    --s.live_handlers_;
    st.handler_done = true;
    if (s.closed_) {
      if (s.registered_ && s.live_handlers_ == 0) {
        s.registered_ = false;
        s.srv_.Unregister(&s);
      }
      return;
    }
    s.DiscardBody(st);
    s.StartQueued();
    s.UpdateIdle();
    s.MaybeClose();
  });
}

}  // namespace platform::http
