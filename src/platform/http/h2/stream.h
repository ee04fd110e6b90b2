// One HTTP/2 request stream as its two sides see it: the session on the
// connection's strand, and the handler on its worker thread, with the body
// reader and response writer the handler gets. Internal to the server.
//
// The two sides meet in the stream's buffers under its mutex: received body
// bytes wait in `in` until the handler reads them (the peer's window is given
// back only then, so `in` never holds more than the window), and answer bytes
// wait in `out` until the session frames them (the handler blocks while
// `out` is full, so a slow peer slows the handler).
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/base/worker_pool.h"
#include "platform/http/handler.h"
#include "platform/http/read_buffer.h"

namespace platform::http {

class Http2Session;

struct Http2Stream {
  using SteadyTime = std::chrono::steady_clock::time_point;
  static constexpr SteadyTime kNever = SteadyTime::max();

  // buffered: the server's count of memory held by buffered body bytes.
  Http2Stream(int32_t id, std::atomic<size_t>& buffered) : id(id), buffered_(buffered) {}
  ~Http2Stream();
  Http2Stream(const Http2Stream&) = delete;
  Http2Stream& operator=(const Http2Stream&) = delete;

  const int32_t id;
  // Made on the strand before the handler starts; the handler's afterwards.
  Request req;
  ContextPtr ctx;

  // --- the session's, on the strand ---
  std::string method, path, authority;  // the pseudo-header fields
  SteadyTime started;         // the head's first frame
  size_t header_bytes = 0;    // the head's size as the limits count it
  size_t header_charged = 0;  // of it, charged to the server's budget of unfinished heads
  int refusal = 0;            // a status answered without a handler (400, 417, 431)
  bool head_done = false;     // the whole head arrived
  bool awaiting_body = false; // the handler starts with the first body bytes
  bool queued = false;        // waits for a free handler slot on the connection
  bool dispatched = false;
  bool handler_done = false;  // the handler returned, or none will run
  bool discard_body = false;  // body bytes are dropped as they come
  bool remote_ended = false;  // the request's END_STREAM arrived
  bool response_ended = false;
  bool expect_continue = false;
  bool responded = false;     // the final HEADERS were submitted
  SteadyTime header_deadline = kNever;
  SteadyTime read_deadline = kNever;
  SteadyTime write_deadline = kNever;
  SteadyTime linger_deadline = kNever;  // the answer is out, the body still comes

  SteadyTime NextDeadline() const {
    return std::min({header_deadline, read_deadline, write_deadline, linger_deadline});
  }

  // --- shared with the handler's thread, under mu ---
  std::mutex mu;
  std::condition_variable cv;
  ReadBuffer in;              // body bytes the handler has not read yet
  bool in_end = false;        // the body is complete once `in` is empty
  std::optional<Error> in_error;
  size_t unreturned = 0;      // read by the handler, window not yet given back
  bool return_posted = false;
  ReadBuffer out;             // answer bytes not yet framed
  bool out_end = false;       // the answer ends once `out` is empty
  bool out_deferred = false;  // the session waits for `out`: resume it on new bytes
  std::optional<Error> out_error;

  // Keeps the server's count in step with the memory `in` holds; under mu.
  void AccountLocked();

 private:
  std::atomic<size_t>& buffered_;
  size_t accounted_ = 0;
};

// The request body as the handler reads it: blocks until bytes, the end or
// a failure arrive, and hands the read bytes' window back to the peer.
class Http2BodyReader final : public Reader {
 public:
  Http2BodyReader(std::shared_ptr<Http2Session> session, std::shared_ptr<Http2Stream> stream,
                  WorkerPool& workers)
      : session_(std::move(session)), stream_(std::move(stream)), workers_(workers) {}
  Result<size_t> Read(std::span<char> buf) override;

 private:
  std::shared_ptr<Http2Session> session_;
  std::shared_ptr<Http2Stream> stream_;
  WorkerPool& workers_;
  bool asked_ = false;  // "100 Continue" requested
};

// The answer as the handler writes it: an answer written whole before the
// handler returns, up to a small buffer, goes out with its Content-Length; a
// longer one streams in DATA frames as the peer's window allows.
class Http2ResponseWriter final : public ResponseWriter {
 public:
  Http2ResponseWriter(std::shared_ptr<Http2Session> session, std::shared_ptr<Http2Stream> stream,
                      WorkerPool& workers, bool head)
      : session_(std::move(session)), stream_(std::move(stream)), workers_(workers), head_(head) {}

  Headers& headers() override { return headers_; }
  void WriteHeader(int status) override;
  Status Write(std::string_view data) override;
  Status Flush() override;

  // After the handler returned (ok false: it threw): ends or resets the
  // stream. Does not block.
  void Finish(bool ok);

 private:
  std::vector<Headers::Field> ResponseFields();
  void Commit(bool body);
  Status Push(std::string_view data);
  Status Failed(Error err);

  std::shared_ptr<Http2Session> session_;
  std::shared_ptr<Http2Stream> stream_;
  WorkerPool& workers_;
  const bool head_;
  Headers headers_;
  int status_ = 200;
  bool wrote_header_ = false;
  bool body_allowed_ = true;
  bool committed_ = false;
  std::optional<int64_t> declared_;
  int64_t written_ = 0;
  std::string buf_;
  std::optional<Error> failed_;
};

}  // namespace platform::http
