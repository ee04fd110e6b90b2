// The requests and answers of an HTTP/3 connection: request heads and their
// limit, bodies with their flow control, dispatch to handlers, answers and
// their acknowledgement, the end of a stream, and the calls a handler's
// thread posts.
#include <nghttp3/nghttp3.h>
#include <ngtcp2/ngtcp2.h>

#include <cstring>

#include <boost/asio/post.hpp>

#include "platform/http/h3/server_endpoint.h"
#include "platform/http/h3/session.h"

namespace platform::http::h3 {
namespace {

namespace asio = boost::asio;
using SteadyClock = std::chrono::steady_clock;

// What the limit counts for each field besides its name and value.
constexpr size_t kFieldOverhead = 32;

nghttp3_ssize ReadDataCb(nghttp3_conn*, int64_t id, nghttp3_vec* vec, size_t veccnt,
                         uint32_t* flags, void* user, void*) {
  return static_cast<Http3Session*>(user)->ReadData(id, vec, veccnt, flags);
}

Error StreamClosedError() { return Error("http3: stream closed", ErrorKind::kClosed); }
Error UnexpectedEOF() { return Error("unexpected EOF", ErrorKind::kUnexpectedEOF); }

}  // namespace

std::shared_ptr<Http3Stream> Http3Session::Find(int64_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second;
}

// --- request heads ---

int Http3Session::OnBeginHeaders(int64_t id) {
  if (!ngtcp2_is_bidi_stream(id) || Find(id)) return 0;  // trailers come here too
  auto st = std::make_shared<Http3Stream>(id, srv_.read_buffer_bytes);
  st->started = SteadyClock::now();
  streams_[id] = st;
  UpdateIdle();
  return 0;
}

// Keeps a field of a request head while the head stays within the limits;
// a head beyond them is answered 431 and its fields are dropped.
int Http3Session::OnHeader(int64_t id, std::string_view name, std::string_view value) {
  auto st = Find(id);
  if (!st || st->refusal || st->dispatched) return 0;
  st->header_bytes += name.size() + value.size() + kFieldOverhead;
  if (st->header_bytes > Config().max_header_bytes ||
      !srv_.ChargeHeader(&st->header_charged, st->header_bytes)) {
    st->refusal = 431;
    srv_.ReleaseHeader(&st->header_charged);
    st->req.headers = Headers();
    return 0;
  }
  if (name.starts_with(':')) {
    if (name == ":method") st->method = value;
    if (name == ":path") st->path = value;
    if (name == ":authority") st->authority = value;
    return 0;
  }
  st->req.headers.Add(name, value);
  return 0;
}

int Http3Session::OnEndHeaders(int64_t id, bool fin) {
  if (auto st = Find(id); st && !st->dispatched && !st->handler_done) HeadDone(st, fin);
  return 0;
}

// The whole head is here: the request is made, or refused without a handler.
void Http3Session::HeadDone(const std::shared_ptr<Http3Stream>& st, bool fin) {
  srv_.ReleaseHeader(&st->header_charged);
  if (fin) st->remote_ended = true;
  if (!st->refusal) st->refusal = BuildRequest(*st, fin);
  if (st->refusal) {
    Refuse(st, st->refusal);
    return;
  }
  if (fin) {
    std::lock_guard lock(st->mu);
    st->in_end = true;
  } else if (Config().read_timeout.count()) {
    st->read_deadline = st->started + Config().read_timeout;
  }
  if (Config().write_timeout.count()) {
    st->write_deadline = SteadyClock::now() + Config().write_timeout;
  }
  // A handler would only sit waiting for the body: it gets its thread once
  // body bytes are here. With "Expect: 100-continue" the peer waits for us.
  if (fin || st->expect_continue) {
    Dispatch(st);
    return;
  }
  st->awaiting_body = true;
  ++srv_.awaiting_body;
}

int Http3Session::BuildRequest(Http3Stream& st, bool fin) {
  return MakeStreamRequest(st, std::move(st.method), std::move(st.path), st.authority, fin,
                           "HTTP/3", remote_, srv_.base_ctx);
}

// Answers status with its text and no handler; the body, if any, is refused.
void Http3Session::Refuse(const std::shared_ptr<Http3Stream>& st, int status) {
  st->handler_done = true;
  StopReading(*st);
  SubmitResponse(*st, RefusalAnswer(*st, status), true);
}

// --- request bodies ---

int Http3Session::OnRecvData(int64_t id, std::span<const uint8_t> data) {
  auto st = Find(id);
  if (!st || st->discard_body) {
    Credit(id, data.size());
    return 0;
  }
  if (st->AddInput(data.data(), data.size()) && !st->wake_pending) {
    st->wake_pending = true;
    to_wake_.push_back(st);
  }
  if (st->awaiting_body) {
    st->awaiting_body = false;
    --srv_.awaiting_body;
    Dispatch(st);
  }
  return 0;
}

int Http3Session::OnEndStream(int64_t id) {
  if (auto st = Find(id)) RemoteEnded(st);
  return 0;
}

void Http3Session::RemoteEnded(const std::shared_ptr<Http3Stream>& st) {
  st->remote_ended = true;
  st->read_deadline = Http3Stream::kNever;
  st->EndInput();
  if (st->awaiting_body) {
    st->awaiting_body = false;
    --srv_.awaiting_body;
    Dispatch(st);
  }
}

// Drops buffered body bytes nobody will read, giving their credit back,
// and every later one as it comes.
void Http3Session::DiscardBody(Http3Stream& st) {
  st.discard_body = true;
  size_t n = st.DropInput();
  Credit(st.id, n);
}

// Asks the peer to stop sending a body nobody will read (STOP_SENDING,
// H3_NO_ERROR: the answer is or will be complete).
void Http3Session::StopReading(Http3Stream& st) {
  DiscardBody(st);
  if (st.remote_ended || state_ != State::kOpen) return;
  st.remote_ended = true;
  (void)ngtcp2_conn_shutdown_stream_read(conn_, st.id, NGHTTP3_H3_NO_ERROR);
  if (h3_) (void)nghttp3_conn_shutdown_stream_read(h3_, st.id);
}

// The body stops at read_timeout: the handler sees "i/o timeout" after what
// is buffered, and can still answer.
void Http3Session::ReadTimedOut(const std::shared_ptr<Http3Stream>& st) {
  if (st->remote_ended) return;
  st->discard_body = true;
  {
    std::lock_guard lock(st->mu);
    if (!st->in_error) st->in_error = Error("i/o timeout", ErrorKind::kDeadlineExceeded);
  }
  st->cv.notify_all();
  if (st->awaiting_body) {
    st->awaiting_body = false;
    --srv_.awaiting_body;
    Dispatch(st);
  }
}

// The answer is not done by write_timeout: the stream is reset.
void Http3Session::WriteTimedOut(const std::shared_ptr<Http3Stream>& st) {
  if (st->response_ended) return;
  Error timeout("i/o timeout", ErrorKind::kDeadlineExceeded);
  FailStream(*st, timeout, timeout);
  if (st->ctx) st->ctx->Cancel();
  ShutdownStream(*st, NGHTTP3_H3_REQUEST_CANCELLED);
}

void Http3Session::StreamTimers(SteadyTime now) {
  std::vector<std::shared_ptr<Http3Stream>> due;
  for (auto& [id, st] : streams_) {
    if (st->NextDeadline() <= now) due.push_back(st);
  }
  for (auto& st : due) {
    if (st->read_deadline <= now) {
      st->read_deadline = Http3Stream::kNever;
      ReadTimedOut(st);
    }
    if (st->write_deadline <= now) {
      st->write_deadline = Http3Stream::kNever;
      WriteTimedOut(st);
    }
  }
}

// --- handlers ---

// The peer opens no more streams than handlers may run on the connection:
// a stream's slot goes back only once its handler has returned.
void Http3Session::Dispatch(const std::shared_ptr<Http3Stream>& st) {
  st->dispatched = true;
  ++live_handlers_;
  if (!StartStreamHandler(srv_, Self(), st, [self = Self(), st] { self->HandlerReturned(st); })) {
    --live_handlers_;  // the server is closed
    st->handler_done = true;
    DiscardBody(*st);
    ShutdownStream(*st, NGHTTP3_H3_REQUEST_REJECTED);
  }
  UpdateIdle();
}

// --- answers ---

void Http3Session::SubmitResponse(Http3Stream& st, const std::vector<Headers::Field>& fields,
                                  bool body) {
  std::vector<nghttp3_nv> nva;
  nva.reserve(fields.size());
  for (const auto& [name, value] : fields) {
    nva.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                   reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(),
                   value.size(), NGHTTP3_NV_FLAG_NONE});
  }
  nghttp3_data_reader reader{ReadDataCb};
  st.responded = true;
  if (!body) {
    st.response_ended = true;
    st.write_deadline = Http3Stream::kNever;
  }
  if (!h3_ || nghttp3_conn_submit_response(h3_, st.id, nva.data(), nva.size(),
                                           body ? &reader : nullptr) != 0) {
    ShutdownStream(st, NGHTTP3_H3_INTERNAL_ERROR);
  }
}

// Hands the answer bytes the handler wrote to nghttp3, which refers to
// them until the peer acknowledges them; defers the stream while it has
// none and has not ended.
nghttp3_ssize Http3Session::ReadData(int64_t id, nghttp3_vec* vec, size_t veccnt,
                                     uint32_t* flags) {
  auto st = Find(id);
  if (!st) {
    *flags |= NGHTTP3_DATA_FLAG_EOF;
    return 0;
  }
  std::string chunk;
  bool end;
  {
    std::lock_guard lock(st->mu);
    chunk.assign(st->out.data());
    st->out.Consume(chunk.size());
    end = st->out_end;
    if (chunk.empty() && !end) {
      st->out_deferred = true;
      return NGHTTP3_ERR_WOULDBLOCK;
    }
  }
  st->cv.notify_all();
  if (end) {
    *flags |= NGHTTP3_DATA_FLAG_EOF;
    st->response_ended = true;
    st->write_deadline = Http3Stream::kNever;
  }
  if (chunk.empty() || veccnt == 0) return 0;
  std::string& kept = st->unacked.emplace_back(std::move(chunk));
  vec[0].base = reinterpret_cast<uint8_t*>(kept.data());
  vec[0].len = kept.size();
  return 1;
}

int Http3Session::OnAckedData(int64_t id, uint64_t datalen) {
  auto st = Find(id);
  if (!st) return 0;
  while (datalen > 0 && !st->unacked.empty()) {
    size_t left = st->unacked.front().size() - st->acked_in_front;
    size_t n = static_cast<size_t>(std::min<uint64_t>(left, datalen));
    datalen -= n;
    st->acked_in_front += n;
    if (st->acked_in_front == st->unacked.front().size()) {
      st->unacked.pop_front();
      st->acked_in_front = 0;
    }
  }
  return 0;
}

void Http3Session::ShutdownStream(Http3Stream& st, uint64_t code) {
  if (state_ != State::kOpen) return;
  st.remote_ended = true;
  (void)ngtcp2_conn_shutdown_stream(conn_, st.id, code);
}

// --- the end of a stream ---

int Http3Session::OnHttpStreamClose(int64_t id, uint64_t code) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return 0;
  auto st = std::move(it->second);
  streams_.erase(it);
  // A stream that ends after its whole answer leaves the handler's context
  // to the handler's return.
  DropStream(*st, !(st->response_ended && code == NGHTTP3_H3_NO_ERROR));
  UpdateIdle();
  MaybeClose();
  return 0;
}

// Forgets a stream that ended: whatever the handler still waits for fails.
void Http3Session::DropStream(Http3Stream& st, bool cancel) {
  srv_.ReleaseHeader(&st.header_charged);
  if (st.awaiting_body) {
    st.awaiting_body = false;
    --srv_.awaiting_body;
  }
  FailStream(st, UnexpectedEOF(), StreamClosedError());
  DiscardBody(st);
  if (cancel && st.ctx) st.ctx->Cancel();
}

// Unread body bytes are lost and unsent answer bytes will not go out: the
// handler's next read or write fails.
void Http3Session::FailStream(Http3Stream& st, const Error& in_err, const Error& out_err) {
  {
    std::lock_guard lock(st.mu);
    if (!st.in_error && (!st.in_end || st.in.size() > 0)) st.in_error = in_err;
    if (!st.out_error && !st.response_ended) st.out_error = out_err;
  }
  st.cv.notify_all();
}

// --- calls from a handler's thread ---

template <class F>
void Http3Session::OnLoop(const std::shared_ptr<ServerStream>& base, F fn) {
  auto st = std::static_pointer_cast<Http3Stream>(base);
  asio::post(srv_.io, [self = Self(), st = std::move(st), fn = std::move(fn)]() mutable {
    // Once the server is closing nothing more goes out: a handler that
    // returns on its cancelled context must not look answered.
    if (self->srv_.base_ctx->Done()) self->CloseForServer();
    fn(*self, *st);
    if (self->state_ != State::kOpen) return;
    self->WriteStreams();
  });
}

void Http3Session::ReturnWindow(const std::shared_ptr<ServerStream>& st) {
  OnLoop(st, [](Http3Session& s, Http3Stream& st) {
    size_t n;
    {
      std::lock_guard lock(st.mu);
      n = st.unreturned;
      st.unreturned = 0;
      st.return_posted = false;
    }
    // On a closed stream this gives back the connection's credit only.
    s.Credit(st.id, n);
  });
}

void Http3Session::SendContinue(const std::shared_ptr<ServerStream>& st) {
  OnLoop(st, [](Http3Session& s, Http3Stream& st) {
    if (s.state_ != State::kOpen || s.Find(st.id).get() != &st || st.responded) return;
    static const char kStatus[] = ":status";
    static const char k100[] = "100";
    nghttp3_nv nv{reinterpret_cast<uint8_t*>(const_cast<char*>(kStatus)),
                  reinterpret_cast<uint8_t*>(const_cast<char*>(k100)), sizeof kStatus - 1,
                  sizeof k100 - 1, NGHTTP3_NV_FLAG_NONE};
    (void)nghttp3_conn_submit_info(s.h3_, st.id, &nv, 1);
  });
}

void Http3Session::Respond(const std::shared_ptr<ServerStream>& st,
                           std::vector<Headers::Field> fields, bool body) {
  OnLoop(st, [fields = std::move(fields), body](Http3Session& s, Http3Stream& st) {
    if (s.state_ != State::kOpen || s.Find(st.id).get() != &st || st.responded) return;
    s.SubmitResponse(st, fields, body);
  });
}

void Http3Session::ResumeOutput(const std::shared_ptr<ServerStream>& st) {
  OnLoop(st, [](Http3Session& s, Http3Stream& st) {
    if (s.state_ != State::kOpen || s.Find(st.id).get() != &st || !st.responded) return;
    (void)nghttp3_conn_resume_stream(s.h3_, st.id);
  });
}

void Http3Session::Reset(const std::shared_ptr<ServerStream>& st) {
  OnLoop(st, [](Http3Session& s, Http3Stream& st) {
    if (s.state_ != State::kOpen || s.Find(st.id).get() != &st) return;
    s.ShutdownStream(st, NGHTTP3_H3_INTERNAL_ERROR);
  });
}

void Http3Session::HandlerReturned(const std::shared_ptr<Http3Stream>& st) {
  OnLoop(st, [](Http3Session& s, Http3Stream& st) {
    --s.live_handlers_;
    st.handler_done = true;
    if (s.state_ == State::kEnded) {
      if (s.registered_ && s.live_handlers_ == 0) {
        s.registered_ = false;
        s.srv_.Unregister(&s);
      }
      return;
    }
    if (s.state_ != State::kOpen) return;
    if (st.credit_owed) {
      st.credit_owed = false;
      ngtcp2_conn_extend_max_streams_bidi(s.conn_, 1);
    }
    if (s.Find(st.id).get() == &st) s.StopReading(st);  // the rest of the body is not wanted
    s.UpdateIdle();
    s.MaybeClose();
  });
}

}  // namespace platform::http::h3
