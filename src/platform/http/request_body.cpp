// The request body as a handler reads it, the end of each answer, and what
// keeps a connection open for the next request.
#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>

#include "platform/http/connection.h"
#include "platform/http/server_core.h"

namespace platform::http {
namespace {

namespace asio = boost::asio;

// 256 KiB. AfterResponse closes instead of draining a fixed-length body with more than this left
// unread, and Drain closes once it has dropped more than this, which also bounds chunked bodies.
constexpr uint64_t kMaxDrain = 256 << 10;  // unread body discarded to keep a connection
// The deadline is armed once, when a drain starts, and is converted to milliseconds for ArmRead.
constexpr auto kDrainTime = std::chrono::seconds(5);
// Each socket read in ChunkedStep gets at most this much room; the span Prepare returns is cut to
// exactly 64 KiB.
constexpr size_t kChunkedRead = 64 << 10;

// One blocking call of a handler thread, completed on the strand.
class Waiter {
 public:
  // Runs on the strand and hands the result to the handler thread blocked in Wait.
  void Done(Result<size_t> result) {
    std::lock_guard lock(mu_);
    result_ = std::move(result);
    cv_.notify_one();  // under the lock: the waiter may free this at once
  }
  Result<size_t> Wait() {
    std::unique_lock lock(mu_);
    // The predicate covers spurious wakeups and also a Done that runs before Wait takes the lock.
    // Because the result is moved out, a Waiter serves a single call.
    cv_.wait(lock, [&] { return result_.has_value(); });
    return std::move(*result_);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Result<size_t>> result_;
};

Error ClosedError() { return Error("use of closed network connection", ErrorKind::kClosed); }

}  // namespace

// --- handler thread ---

Result<size_t> Connection::ReadBody(std::span<char> buf) {
  Waiter w;
  // w and buf live on the handler thread's stack. Capturing them by reference holds because
  // ReadBody does not return until Done has run.
  asio::post(Socket().get_executor(), [this, buf, &w] {
    StartBodyRead(buf, [&w](Result<size_t> r) { w.Done(std::move(r)); });
  });
  WorkerPool::Waiting waiting(srv_.workers);  // the peer's pace is no handler's work
  return w.Wait();
}

Status Connection::Send(std::span<const std::string_view> pieces) {
  Waiter w;
  asio::post(Socket().get_executor(), [this, pieces, &w] {
    // A broken or closed connection fails the send at once, without touching the transport.
    if (broken_ || state_ == State::kClosed) {
      w.Done(Fail(ClosedError()));
      return;
    }
    // Once this is set, StartBodyRead no longer writes a 100 Continue.
    response_started_ = true;
    // self keeps the connection alive until the write completes. The pieces point at the caller's
    // strings, which stay valid while Send blocks.
    transport_->Write(pieces, [self = Self(), &w](error_code ec, size_t) {
      if (ec) {
        w.Done(Fail(self->WriteFailed(ec)));
      } else {
        w.Done(size_t{0});
      }
    });
  });
  Result<size_t> r = [&] {
    // The Waiting object lives only inside the lambda, so it ends as soon as the wait returns.
    WorkerPool::Waiting waiting(srv_.workers);
    return w.Wait();
  }();
  if (!r) return Fail(r.error());
  return {};
}

void Connection::Finish(std::string tail, bool keep_alive) {
  asio::post(Socket().get_executor(),
             [self = Self(), tail = std::move(tail), keep_alive]() mutable {
               self->DoFinish(std::move(tail), keep_alive);
             });
}

// --- request body, on the strand ---

void Connection::StartBodyRead(std::span<char> buf, ReadDone done) {
  // A stored error is checked before end of body, so every read after a failure keeps failing;
  // once the body is done, reads return 0.
  if (body_error_) return done(Fail(*body_error_));
  if (body_done_) return done(size_t{0});
  if (state_ == State::kClosed || read_closed_) return done(Fail(ClosedError()));
  // The first read of a request expecting a continue writes the interim answer first, unless the
  // response has already begun. continue_sent_ is set before the write so the answer goes out only
  // once.
  if (expect_continue_ && !continue_sent_ && !response_started_) {
    continue_sent_ = true;
    static constexpr std::string_view k100 = "HTTP/1.1 100 Continue\r\n\r\n";
    transport_->Write({&k100, 1}, [self = Self(), buf, done](error_code ec, size_t) {
      if (ec) return self->FailBody(self->BodyError(ec), 0, done);
      self->BodyStep(buf, 0, done);
    });
    return;
  }
  BodyStep(buf, 0, done);
}

// Fills buf from filled on: first what is buffered, then the socket, for as
// long as bytes are at hand.
void Connection::BodyStep(std::span<char> buf, size_t filled, ReadDone done) {
  if (chunked_) return ChunkedStep(buf, filled, done);
  if (buffer_.size() > 0) {
    // n is bounded by the bytes buffered, the room left in buf and the body bytes left, so any
    // bytes of a pipelined next request stay in buffer_. For example, 10 buffered, 4 bytes of room
    // and 6 remaining copies 4.
    size_t n = std::min<uint64_t>({buffer_.size(), buf.size() - filled, remaining_});
    std::memcpy(buf.data() + filled, buffer_.data().data(), n);
    buffer_.Consume(n);
    remaining_ -= n;
    return AfterBodyBytes(buf, filled + n, done);
  }
  // With nothing buffered, the read lands directly in buf and is capped at remaining_, so it never
  // reads past the body.
  size_t want = std::min<uint64_t>(buf.size() - filled, remaining_);
  transport_->ReadSome(buf.subspan(filled, want),
                       [self = Self(), buf, filled, done](error_code ec, size_t n) {
                         // remaining_ drops even on error because the n bytes are already in buf;
                         // filled + n returns them before the error.
                         self->remaining_ -= n;
                         if (ec) return self->FailBody(self->BodyError(ec), filled + n, done);
                         self->AfterBodyBytes(buf, filled + n, done);
                       });
}

// Decodes buffered chunks into buf; reads more from the socket when they
// give nothing.
void Connection::ChunkedStep(std::span<char> buf, size_t filled, ReadDone done) {
  if (buffer_.size() > 0) {
    ParseStatus status;
    size_t copied = 0;
    // The parser consumes what it used and reports how many decoded bytes it wrote into buf from
    // filled onward.
    buffer_.Consume(parser_->ParseChunked(buffer_.data(), buf.subspan(filled), &copied, status));
    filled += copied;
    if (status == ParseStatus::kBad) {
      return FailBody(Error("http: " + parser_->error(), ErrorKind::kInvalid), filled, done);
    }
    // A final status or any copied bytes go on to AfterBodyBytes. Only kNeedMore with nothing
    // copied leads to another read.
    if (status != ParseStatus::kNeedMore || copied > 0) return AfterBodyBytes(buf, filled, done);
    // When bytes are already in buf and the transport has nothing pending, they are returned
    // instead of waiting for more.
    if (filled > 0 && transport_->Pending() == 0) return done(filled);
  }
  std::span<char> room = buffer_.Prepare(kChunkedRead).first(kChunkedRead);
  AccountBuffer();
  transport_->ReadSome(room,
                       [self = Self(), buf, filled, done](error_code ec, size_t n) {
                         // A close in between took the block these bytes went to.
                         if (self->state_ == State::kClosed) {
                           return self->FailBody(self->BodyError(ec), filled, done);
                         }
                         // The bytes are committed before ec is checked, so data that arrives
                         // along with an error stays buffered.
                         self->buffer_.Commit(n);
                         if (ec) return self->FailBody(self->BodyError(ec), filled, done);
                         self->ChunkedStep(buf, filled, done);
                       });
}

void Connection::AfterBodyBytes(std::span<char> buf, size_t filled, ReadDone done) {
  // A chunked body ends when the parser is done, and a fixed body when remaining_ reaches 0.
  // OnBodyDone runs before done, so the next read sees body_done_.
  if (chunked_ ? parser_->done() : remaining_ == 0) {
    OnBodyDone();
    return done(filled);
  }
  if (filled == buf.size()) return done(filled);
  // The loop keeps going when nothing is filled yet, because a read must return at least one byte,
  // or when more bytes are at hand without waiting. Otherwise a partial buf is returned.
  if (filled == 0 || buffer_.size() > 0 || transport_->Pending() > 0) {
    return BodyStep(buf, filled, done);
  }
  done(filled);
}

void Connection::FailBody(Error err, size_t filled, ReadDone done) {
  // read_closed_ stops AfterResponse from keeping the connection, and body_error_ makes every
  // later read fail.
  read_closed_ = true;
  body_error_ = err;
  if (ex_) ex_->ctx->Cancel();
  if (filled > 0) return done(filled);  // the error comes with the next read
  done(Fail(std::move(err)));
}

Error Connection::BodyError(error_code ec) {
  // A timeout is reported first. On a close, the exchange context's own error is preferred. EOF
  // and TLS truncation become unexpected EOF.
  if (read_timed_out_) return Error("i/o timeout", ErrorKind::kDeadlineExceeded);
  if (state_ == State::kClosed) {
    if (ex_ && ex_->ctx->Err()) return *ex_->ctx->Err();
    return ClosedError();
  }
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
    return Error("unexpected EOF", ErrorKind::kUnexpectedEOF);
  }
  return SocketError(ec);
}

void Connection::OnBodyDone() {
  body_done_ = true;
  if (state_ == State::kActive) ArmRead({});
  Peek();
}

// --- the answer's end ---

Error Connection::WriteFailed(error_code ec) {
  // Marks both directions unusable so that AfterResponse closes the connection instead of keeping
  // it.
  broken_ = true;
  read_closed_ = true;
  if (ex_) ex_->ctx->Cancel();
  if (write_timed_out_) return Error("i/o timeout", ErrorKind::kDeadlineExceeded);
  if (state_ == State::kClosed) return ClosedError();
  return SocketError(ec);
}

void Connection::DoFinish(std::string tail, bool keep_alive) {
  // keep_alive_ can only be turned off here, by the writer's flag or the exchange's.
  if (!keep_alive) keep_alive_ = false;
  if (ex_ && !ex_->keep_alive) keep_alive_ = false;
  if (tail.empty() || broken_ || state_ == State::kClosed) {
    AfterResponse();
    return;
  }
  response_started_ = true;
  // The tail moves into a shared string held by the callback, so the bytes outlive DoFinish. A
  // write error only sets flags that AfterResponse then reads.
  auto data = std::make_shared<std::string>(std::move(tail));
  std::string_view piece = *data;
  transport_->Write({&piece, 1}, [self = Self(), data](error_code ec, size_t) {
    if (ec) self->WriteFailed(ec);
    self->AfterResponse();
  });
}

void Connection::AfterResponse() {
  write_timer_.cancel();
  ex_.reset();
  if (state_ == State::kClosed || state_ == State::kClosing) return;
  // Reuse needs keep-alive, an intact connection and a server that is not shutting down.
  bool keep = keep_alive_ && !broken_ && !read_closed_ && !srv_.shutting.load();
  if (keep && !body_done_) {
    // If the client is still waiting for a 100 Continue, the body may never come, and a fixed body
    // with more than kMaxDrain left is too big to drop. Otherwise Drain reads the body out and
    // calls back here once body_done_ is set.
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
  srv_.MarkIdle(this);
  // Bytes already buffered belong to a pipelined request, so parsing starts at once.
  if (buffer_.size() > 0) {
    StartHeader();
    return;
  }
  // A zero idle timeout falls back to the read timeout.
  auto idle = Config().idle_timeout.count() ? Config().idle_timeout : Config().read_timeout;
  ArmRead(idle);
  Peek();
}

// Reads and drops the rest of a small unread body so the connection can
// serve the next request.
void Connection::Drain(uint64_t drained) {
  // Each round reads into scratch and adds the count. With 100 KiB left and a 16 KiB scratch, that
  // takes about seven rounds.
  if (body_done_) {
    AfterResponse();
    return;
  }
  if (drained > kMaxDrain || read_closed_) {
    GracefulClose();
    return;
  }
  if (drained == 0) ArmRead(std::chrono::duration_cast<std::chrono::milliseconds>(kDrainTime));
  StartBodyRead(Scratch(), [self = Self(), drained](Result<size_t> r) {
    if (!r) {
      self->GracefulClose();
      return;
    }
    self->Drain(drained + *r);
  });
}

std::span<char> Connection::Scratch() {
  // The 16384-byte scratch is allocated on first use and kept for later drains.
  if (!scratch_) scratch_ = std::make_unique<std::array<char, 16384>>();
  return *scratch_;
}

}  // namespace platform::http
