// The requests and answers of an HTTP/2 connection: nghttp2's callbacks,
// request heads and their limits, bodies with their flow control, dispatch
// to handlers, and the DATA frames of answers.
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "platform/base/strings.h"
#include "platform/http/h2/session.h"

namespace platform::http {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int32_t kStreamWindow = 1 << 20;
constexpr int32_t kConnectionWindow = 4 << 20;
// The heads all open streams of one connection may hold together, at least.
constexpr size_t kMinHeldHeaders = 1 << 20;
// What the limits count for each field besides its name and value.
constexpr size_t kFieldOverhead = 32;
// How long the rest of a body nobody reads is taken and dropped after the
// answer, before RST_STREAM asks the peer to stop sending it.
constexpr auto kLingerTime = std::chrono::seconds(2);

Http2Session* Of(void* user_data) { return static_cast<Http2Session*>(user_data); }

int OnBeginHeadersCb(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  return Of(user)->OnBeginHeaders(frame);
}

int OnHeaderCb(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
               const uint8_t* value, size_t valuelen, uint8_t, void* user) {
  return Of(user)->OnHeader(frame, {reinterpret_cast<const char*>(name), namelen},
                            {reinterpret_cast<const char*>(value), valuelen});
}

int OnFrameRecvCb(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  return Of(user)->OnFrameRecv(frame);
}

int OnDataChunkCb(nghttp2_session*, uint8_t, int32_t stream_id, const uint8_t* data, size_t len,
                  void* user) {
  return Of(user)->OnDataChunk(stream_id, data, len);
}

int OnStreamCloseCb(nghttp2_session*, int32_t stream_id, uint32_t code, void* user) {
  return Of(user)->OnStreamClose(stream_id, code);
}

int OnFrameSendCb(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  return Of(user)->OnFrameSend(frame);
}

ssize_t ReadDataCb(nghttp2_session*, int32_t stream_id, uint8_t* buf, size_t length,
                   uint32_t* flags, nghttp2_data_source*, void* user) {
  return Of(user)->ReadData(stream_id, buf, length, flags);
}

}  // namespace

// Creates the nghttp2 session with window updates left to the handlers'
// reads, and queues the server's SETTINGS.
bool Http2Session::OpenSession() {
  nghttp2_session_callbacks* cbs = nullptr;
  if (nghttp2_session_callbacks_new(&cbs) != 0) return false;
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, OnBeginHeadersCb);
  nghttp2_session_callbacks_set_on_header_callback(cbs, OnHeaderCb);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, OnFrameRecvCb);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, OnDataChunkCb);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, OnStreamCloseCb);
  nghttp2_session_callbacks_set_on_frame_send_callback(cbs, OnFrameSendCb);
  nghttp2_option* opt = nullptr;
  if (nghttp2_option_new(&opt) != 0) {
    nghttp2_session_callbacks_del(cbs);
    return false;
  }
  nghttp2_option_set_no_auto_window_update(opt, 1);
  int rv = nghttp2_session_server_new2(&session_, cbs, this, opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
  if (rv != 0) {
    session_ = nullptr;
    return false;
  }
  uint32_t header_list = static_cast<uint32_t>(
      std::min<size_t>(Config().max_header_bytes, std::numeric_limits<uint32_t>::max()));
  nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, static_cast<uint32_t>(stream_limit_)},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kStreamWindow},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, header_list},
  };
  if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0) {
    return false;
  }
  return nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0,
                                               kConnectionWindow) == 0;
}

std::shared_ptr<Http2Stream> Http2Session::Find(int32_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second;
}

// --- request heads ---

int Http2Session::OnBeginHeaders(const nghttp2_frame* frame) {
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto st = std::make_shared<Http2Stream>(frame->hd.stream_id, srv_.read_buffer_bytes);
  st->started = Clock::now();
  auto limit = Config().read_header_timeout;
  if (Config().read_timeout.count() && (!limit.count() || Config().read_timeout < limit)) {
    limit = Config().read_timeout;
  }
  if (limit.count()) st->header_deadline = st->started + limit;
  streams_[st->id] = st;
  UpdateIdle();
  return 0;
}

// Keeps a field of a request head while the head stays within the limits;
// a head beyond them is answered 431 and its fields are dropped.
int Http2Session::OnHeader(const nghttp2_frame* frame, std::string_view name,
                           std::string_view value) {
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) {
    return 0;  // trailers are not kept
  }
  auto st = Find(frame->hd.stream_id);
  if (!st || st->refusal) return 0;
  size_t bytes = name.size() + value.size() + kFieldOverhead;
  st->header_bytes += bytes;
  held_header_bytes_ += bytes;
  bool charged = srv_.ChargeHeader(&st->header_charged, st->header_bytes);
  size_t held_limit = std::max(Config().max_header_bytes, kMinHeldHeaders);
  if (!charged || st->header_bytes > Config().max_header_bytes ||
      held_header_bytes_ > held_limit) {
    st->refusal = 431;
    held_header_bytes_ -= st->header_bytes;
    st->header_bytes = 0;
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

int Http2Session::OnFrameRecv(const nghttp2_frame* frame) {
  auto st = Find(frame->hd.stream_id);
  if (!st) return 0;
  bool end = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
    HeadDone(st, end);
  } else if (end && (frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA)) {
    RemoteEnded(st);
  }
  return 0;
}

// The whole head is here: the request is made, or refused without a handler.
void Http2Session::HeadDone(const std::shared_ptr<Http2Stream>& st, bool end_stream) {
  srv_.ReleaseHeader(&st->header_charged);
  st->head_done = true;
  st->header_deadline = Http2Stream::kNever;
  if (end_stream) st->remote_ended = true;
  if (!st->refusal) st->refusal = BuildRequest(*st, end_stream);
  if (st->refusal) {
    Refuse(st, st->refusal);
    return;
  }
  if (end_stream) {
    std::lock_guard lock(st->mu);
    st->in_end = true;
  } else if (Config().read_timeout.count()) {
    st->read_deadline = st->started + Config().read_timeout;
  }
  if (Config().write_timeout.count()) st->write_deadline = Clock::now() + Config().write_timeout;
  // A handler would only sit waiting for the body: it gets its thread once
  // body bytes are here. With "Expect: 100-continue" the peer waits for us.
  if (end_stream || st->expect_continue) {
    Dispatch(st);
    return;
  }
  st->awaiting_body = true;
  ++srv_.awaiting_body;
}

// Fills in the request from the head; a status to refuse it with, or 0.
int Http2Session::BuildRequest(Http2Stream& st, bool end_stream) {
  return MakeStreamRequest(st, std::move(st.method), std::move(st.path), st.authority, end_stream,
                           "HTTP/2.0", remote_, srv_.base_ctx);
}

// Answers status with its text and no handler; the body, if any, is dropped.
void Http2Session::Refuse(const std::shared_ptr<Http2Stream>& st, int status) {
  st->handler_done = true;
  DiscardBody(*st);
  SubmitResponse(*st, RefusalAnswer(*st, status), true);
}

// --- request bodies ---

int Http2Session::OnDataChunk(int32_t stream_id, const uint8_t* data, size_t len) {
  auto st = Find(stream_id);
  if (!st || st->discard_body) {
    (void)nghttp2_session_consume(session_, stream_id, len);
    return 0;
  }
  if (st->AddInput(data, len)) st->cv.notify_all();
  if (st->awaiting_body) {
    st->awaiting_body = false;
    --srv_.awaiting_body;
    Dispatch(st);
  }
  return 0;
}

void Http2Session::RemoteEnded(const std::shared_ptr<Http2Stream>& st) {
  st->remote_ended = true;
  st->read_deadline = Http2Stream::kNever;
  st->linger_deadline = Http2Stream::kNever;
  st->EndInput();
  if (st->awaiting_body) {
    st->awaiting_body = false;
    --srv_.awaiting_body;
    Dispatch(st);
  }
}

// Drops buffered body bytes nobody will read, giving their window back, and
// every later one as it comes.
void Http2Session::DiscardBody(Http2Stream& st) {
  st.discard_body = true;
  size_t n = st.DropInput();
  if (n > 0 && !closed_) (void)nghttp2_session_consume(session_, st.id, n);
}

// The body stops at read_timeout: the handler sees "i/o timeout" after what
// is buffered, and can still answer.
void Http2Session::ReadTimedOut(const std::shared_ptr<Http2Stream>& st) {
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

// The answer is not done by write_timeout: the stream is reset. A peer that
// took nothing for as long gets the connection closed.
void Http2Session::WriteTimedOut(const std::shared_ptr<Http2Stream>& st, SteadyTime now) {
  if (st->response_ended) return;
  if (writing_ && now - write_started_ >= Config().write_timeout) {
    CloseNow();
    return;
  }
  Error timeout("i/o timeout", ErrorKind::kDeadlineExceeded);
  FailStream(*st, timeout, timeout);
  if (st->ctx) st->ctx->Cancel();
  (void)nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_CANCEL);
}

// --- handlers ---

// Starts the handler, or queues the stream while the connection's handlers
// are all busy (streams the peer reset still count until theirs return).
void Http2Session::Dispatch(const std::shared_ptr<Http2Stream>& st) {
  if (live_handlers_ >= stream_limit_) {
    st->queued = true;
    queue_.push_back(st);
    return;
  }
  StartHandler(st);
}

void Http2Session::StartQueued() {
  while (!queue_.empty() && live_handlers_ < stream_limit_) {
    auto st = std::move(queue_.front());
    queue_.pop_front();
    st->queued = false;
    StartHandler(st);
  }
}

void Http2Session::StartHandler(const std::shared_ptr<Http2Stream>& st) {
  st->dispatched = true;
  ++live_handlers_;
  if (!StartStreamHandler(srv_, Self(), st, [self = Self(), st] { self->HandlerReturned(st); })) {
    --live_handlers_;  // the server is closed
    st->handler_done = true;
    DiscardBody(*st);
    (void)nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_REFUSED_STREAM);
  }
}

// --- answers ---

void Http2Session::SubmitResponse(Http2Stream& st, const std::vector<Headers::Field>& fields,
                                  bool body) {
  std::vector<nghttp2_nv> nva;
  nva.reserve(fields.size());
  for (const auto& [name, value] : fields) {
    nva.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                   reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(),
                   value.size(), NGHTTP2_NV_FLAG_NONE});
  }
  nghttp2_data_provider provider{};
  provider.read_callback = ReadDataCb;
  st.responded = true;
  if (nghttp2_submit_response(session_, st.id, nva.data(), nva.size(),
                              body ? &provider : nullptr) != 0) {
    (void)nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, st.id, NGHTTP2_INTERNAL_ERROR);
  }
}

// Frames answer bytes the handler wrote; defers the stream while it has
// none and has not ended.
ssize_t Http2Session::ReadData(int32_t stream_id, uint8_t* buf, size_t length, uint32_t* flags) {
  auto st = Find(stream_id);
  if (!st) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  size_t n;
  {
    std::lock_guard lock(st->mu);
    n = std::min(length, st->out.size());
    if (n > 0) std::memcpy(buf, st->out.data().data(), n);
    st->out.Consume(n);
    if (st->out.size() == 0 && st->out_end) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
    } else if (n == 0) {
      st->out_deferred = true;
      return NGHTTP2_ERR_DEFERRED;
    }
  }
  st->cv.notify_all();
  return static_cast<ssize_t>(n);
}

int Http2Session::OnFrameSend(const nghttp2_frame* frame) {
  bool end = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
  if (!end || (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA)) return 0;
  auto st = Find(frame->hd.stream_id);
  if (!st) return 0;
  st->response_ended = true;
  st->write_deadline = Http2Stream::kNever;
  // The answer is complete and a body still coming is not wanted: it is
  // dropped for a while, so that a peer that finishes sending sees a clean
  // exchange, and then the peer is told to stop.
  if (!st->remote_ended) st->linger_deadline = Clock::now() + kLingerTime;
  return 0;
}

// --- the end of a stream ---

int Http2Session::OnStreamClose(int32_t stream_id, uint32_t code) {
  auto it = streams_.find(stream_id);
  if (it == streams_.end()) return 0;
  auto st = std::move(it->second);
  streams_.erase(it);
  // A stream that ends after its whole answer leaves the handler's context
  // to the handler's return.
  bool clean = st->response_ended && code == NGHTTP2_NO_ERROR;
  DropStream(*st, Error("unexpected EOF", ErrorKind::kUnexpectedEOF),
             Error("http2: stream closed", ErrorKind::kClosed), !clean);
  UpdateIdle();
  return 0;
}

// Forgets a stream that ended: whatever the handler still waits for fails.
void Http2Session::DropStream(Http2Stream& st, const Error& in_err, const Error& out_err,
                              bool cancel) {
  held_header_bytes_ -= st.header_bytes;
  st.header_bytes = 0;
  srv_.ReleaseHeader(&st.header_charged);
  if (st.awaiting_body) {
    st.awaiting_body = false;
    --srv_.awaiting_body;
  }
  if (st.queued) {
    st.queued = false;
    std::erase_if(queue_, [&](const auto& q) { return q.get() == &st; });
  }
  FailStream(st, in_err, out_err);
  DiscardBody(st);  // on a closed stream: the connection's window only
  if (cancel && st.ctx) st.ctx->Cancel();
}

// Unread body bytes are lost and unsent answer bytes will not go out: the
// handler's next read or write fails.
void Http2Session::FailStream(Http2Stream& st, const Error& in_err, const Error& out_err) {
  {
    std::lock_guard lock(st.mu);
    if (!st.in_error && (!st.in_end || st.in.size() > 0)) st.in_error = in_err;
    if (!st.out_error && !st.response_ended) st.out_error = out_err;
  }
  st.cv.notify_all();
}

}  // namespace platform::http
