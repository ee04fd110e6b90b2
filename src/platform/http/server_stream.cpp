// A stream's handler side: the body reader and the response writer.
#include "platform/http/server_stream.h"

#include <algorithm>
#include <cstring>

#include "platform/base/strings.h"
#include "platform/http/response_writer.h"
#include "platform/http/server_core.h"

namespace platform::http {
namespace {

constexpr size_t kResponseBuffer = 32 << 10;  // answers up to this get a Content-Length
constexpr size_t kOutLimit = 64 << 10;        // answer bytes a stream holds before Write blocks
// A read waits this long for a batch of body bytes before it takes what has
// come: a fast peer then costs one wake-up per batch instead of one per frame.
constexpr size_t kReadBatch = 128 << 10;
constexpr auto kBatchWait = std::chrono::milliseconds(2);

// Header fields that belong to an HTTP/1 connection and are not sent on a
// stream.
bool ConnectionSpecific(std::string_view lower_name) {
  return lower_name == "connection" || lower_name == "keep-alive" ||
         lower_name == "proxy-connection" || lower_name == "transfer-encoding" ||
         lower_name == "upgrade";
}

// A field value as a peer accepts it: no CR, LF or NUL, no white space at
// either end.
std::string CleanValue(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) out.push_back(c == '\r' || c == '\n' || c == '\0' ? ' ' : c);
  size_t b = out.find_first_not_of(" \t");
  if (b == std::string::npos) return {};
  size_t e = out.find_last_not_of(" \t");
  return out.substr(b, e - b + 1);
}

// Waits on the stream's condition until ready() holds (or at most timeout,
// when given), stepping aside from the worker pool's count while it waits on
// the peer. lock holds st.mu.
template <class Ready>
void WaitFor(ServerStream& st, std::unique_lock<std::mutex>& lock, WorkerPool& workers,
             Ready ready, std::optional<std::chrono::milliseconds> timeout = std::nullopt) {
  if (ready()) return;
  lock.unlock();
  {
    WorkerPool::Waiting waiting(workers);
    lock.lock();
    if (timeout) {
      st.cv.wait_for(lock, *timeout, ready);
    } else {
      st.cv.wait(lock, ready);
    }
    lock.unlock();
  }
  lock.lock();
}

}  // namespace

ServerStream::~ServerStream() { buffered_ -= accounted_; }

void ServerStream::AccountLocked() {
  size_t now = in.capacity();
  buffered_ += now - accounted_;  // wraps correctly when smaller
  accounted_ = now;
}

bool ServerStream::AddInput(const void* data, size_t len) {
  std::lock_guard lock(mu);
  const size_t before = in.size();
  std::memcpy(in.Prepare(len).data(), data, len);
  in.Commit(len);
  AccountLocked();
  return before < in_wake && in.size() >= in_wake;
}

void ServerStream::EndInput() {
  {
    std::lock_guard lock(mu);
    in_end = true;
  }
  cv.notify_all();
}

size_t ServerStream::DropInput() {
  std::lock_guard lock(mu);
  size_t n = in.size();
  in = ReadBuffer();
  AccountLocked();
  return n;
}

// --- the body ---

Result<size_t> StreamBodyReader::Read(std::span<char> buf) {
  if (buf.empty()) return 0;
  ServerStream& st = *stream_;
  if (st.expect_continue && !asked_) {
    asked_ = true;
    session_->SendContinue(stream_);
  }
  std::unique_lock lock(st.mu);
  const size_t batch = std::min(buf.size(), kReadBatch);
  st.in_wake = batch;
  WaitFor(
      st, lock, workers_, [&] { return st.in.size() >= batch || st.in_end || st.in_error; },
      kBatchWait);
  st.in_wake = 1;
  WaitFor(st, lock, workers_, [&] { return st.in.size() > 0 || st.in_end || st.in_error; });
  if (st.in.size() == 0) {
    if (st.in_error) return Fail(*st.in_error);
    return 0;
  }
  size_t n = std::min(buf.size(), st.in.size());
  std::memcpy(buf.data(), st.in.data().data(), n);
  st.in.Consume(n);
  if (st.in.size() == 0 && st.in_end) {  // nothing more will come
    st.in.Shrink();
    st.AccountLocked();
  }
  st.unreturned += n;
  bool post = !st.return_posted;
  st.return_posted = true;
  lock.unlock();
  if (post) session_->ReturnWindow(stream_);
  return n;
}

// --- the answer ---

Status StreamResponseWriter::Write(std::string_view data) {
  if (failed_) return Fail(*failed_);
  if (auto s = answer_.Admit(data.size()); !s) return s;
  if (head_ || data.empty()) return {};
  if (!committed_ && buf_.size() + data.size() <= kResponseBuffer) {
    buf_.append(data);
    return {};
  }
  if (!committed_) Commit(true);
  if (!buf_.empty()) {
    auto s = Push(buf_);
    buf_.clear();
    if (!s) return s;
  }
  return Push(data);
}

Status StreamResponseWriter::Flush() {
  if (failed_) return Fail(*failed_);
  if (!answer_.wrote_header) answer_.WriteHeader(200);
  if (!committed_) Commit(!head_ && answer_.body_allowed);
  if (!buf_.empty()) {
    auto s = Push(buf_);
    buf_.clear();
    if (!s) return s;
  }
  ServerStream& st = *stream_;
  std::unique_lock lock(st.mu);
  WaitFor(st, lock, workers_, [&] { return st.out.size() == 0 || st.out_error; });
  if (st.out_error) return Failed(*st.out_error);
  return {};
}

void StreamResponseWriter::Finish(bool ok) {
  if (!ok || failed_) {
    session_->Reset(stream_);
    return;
  }
  if (!answer_.wrote_header) answer_.WriteHeader(200);
  bool send_body = !head_ && answer_.body_allowed;
  if (!committed_) {
    if (answer_.body_allowed && !answer_.declared && (!head_ || answer_.written > 0)) {
      answer_.headers.Set("Content-Length", std::to_string(answer_.written));
    }
    bool body = send_body && !buf_.empty();
    if (body) {
      std::lock_guard lock(stream_->mu);
      std::memcpy(stream_->out.Prepare(buf_.size()).data(), buf_.data(), buf_.size());
      stream_->out.Commit(buf_.size());
      stream_->out_end = true;
    }
    Commit(body);
    return;
  }
  if (!send_body) return;  // the HEADERS ended the stream already
  // An answer cut short must not look complete.
  if (answer_.declared && answer_.written < *answer_.declared) {
    session_->Reset(stream_);
    return;
  }
  bool resume;
  {
    std::lock_guard lock(stream_->mu);
    if (!buf_.empty()) {
      std::memcpy(stream_->out.Prepare(buf_.size()).data(), buf_.data(), buf_.size());
      stream_->out.Commit(buf_.size());
    }
    stream_->out_end = true;
    resume = stream_->out_deferred;
    stream_->out_deferred = false;
  }
  if (resume) session_->ResumeOutput(stream_);
}

// The final HEADERS: status, then the handler's fields in the form a stream
// carries them.
std::vector<Headers::Field> StreamResponseWriter::ResponseFields() {
  if (!answer_.body_allowed) answer_.headers.Del("Content-Length");
  if (!answer_.headers.Has("Date")) answer_.headers.Set("Date", HttpDate());
  std::vector<Headers::Field> fields;
  fields.reserve(answer_.headers.fields().size() + 1);
  fields.emplace_back(":status", std::to_string(answer_.status));
  for (const auto& [name, value] : answer_.headers.fields()) {
    if (!IsToken(name)) continue;
    std::string lower = ToLowerASCII(name);
    if (ConnectionSpecific(lower)) continue;
    fields.emplace_back(std::move(lower), CleanValue(value));
  }
  return fields;
}

void StreamResponseWriter::Commit(bool body) {
  committed_ = true;
  session_->Respond(stream_, ResponseFields(), body);
}

// Hands answer bytes to the stream, waiting while it holds kOutLimit of
// them: the peer's pace is the handler's.
Status StreamResponseWriter::Push(std::string_view data) {
  ServerStream& st = *stream_;
  while (!data.empty()) {
    std::unique_lock lock(st.mu);
    WaitFor(st, lock, workers_, [&] { return st.out.size() < kOutLimit || st.out_error; });
    if (st.out_error) return Failed(*st.out_error);
    size_t n = std::min(data.size(), kOutLimit - st.out.size());
    std::memcpy(st.out.Prepare(n).data(), data.data(), n);
    st.out.Commit(n);
    data.remove_prefix(n);
    bool resume = st.out_deferred;
    st.out_deferred = false;
    lock.unlock();
    if (resume) session_->ResumeOutput(stream_);
  }
  return {};
}

Status StreamResponseWriter::Failed(Error err) {
  failed_ = err;
  return Fail(std::move(err));
}

std::vector<Headers::Field> RefusalAnswer(ServerStream& st, int status) {
  std::string_view text = status == 431   ? "431 Request Header Fields Too Large"
                          : status == 417 ? "417 Expectation Failed"
                                          : "400 Bad Request";
  {
    std::lock_guard lock(st.mu);
    std::memcpy(st.out.Prepare(text.size()).data(), text.data(), text.size());
    st.out.Commit(text.size());
    st.out_end = true;
  }
  return {{":status", std::to_string(status)},
          {"content-type", "text/plain; charset=utf-8"},
          {"content-length", std::to_string(text.size())}};
}

int MakeStreamRequest(ServerStream& st, std::string method, std::string target,
                      const std::string& authority, bool end_stream, std::string_view proto,
                      std::string remote, const ContextPtr& base) {
  Request& r = st.req;
  r.method = std::move(method);
  r.target = std::move(target);
  if (r.method == "CONNECT" || !SetTarget(r, r.target)) return 400;
  r.proto = std::string(proto);
  r.host = authority.empty() ? r.headers.Get("Host") : authority;
  if (end_stream) {
    r.content_length = 0;
  } else if (std::string cl = r.headers.Get("Content-Length"); !cl.empty()) {
    auto n = ParseInt64(TrimSpace(cl));
    if (!n || *n < 0) return 400;
    r.content_length = *n;
  }
  std::string expect = r.headers.Get("Expect");
  if (!expect.empty()) {
    if (!EqualFoldASCII(expect, "100-continue")) return 417;
    st.expect_continue = !end_stream;
  }
  r.remote_addr = std::move(remote);
  r.tls = true;
  st.ctx = Context::WithCancel(base);
  r.context = st.ctx;
  return 0;
}

bool StartStreamHandler(ServerCore& srv, std::shared_ptr<StreamSession> session,
                        std::shared_ptr<ServerStream> st, std::function<void()> returned) {
  return srv.workers.Submit([session = std::move(session), st = std::move(st),
                             returned = std::move(returned), &srv] {
    ++srv.handlers;
    StreamBodyReader body(session, st, srv.workers);
    st->req.body = &body;
    StreamResponseWriter w(session, st, srv.workers, st->req.method == "HEAD");
    bool ok = true;
    try {
      srv.RunHandler(st->req, w);
    } catch (...) {
      ok = false;  // the stream is reset, as for a broken answer
    }
    w.Finish(ok);
    st->ctx->Cancel();
    returned();
    --srv.handlers;
  });
}

}  // namespace platform::http
