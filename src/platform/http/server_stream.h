// One request stream of a multiplexed connection (HTTP/2 or HTTP/3) as its
// two sides see it: the session on its I/O thread, and the handler on its
// worker thread, with the body reader and response writer the handler gets.
// Internal to the server.
//
// The two sides meet in the stream's buffers under its mutex: received body
// bytes wait in `in` until the handler reads them (the peer's flow-control
// credit is given back only then, so `in` never holds more than the window),
// and answer bytes wait in `out` until the session frames them (the handler
// blocks while `out` is full, so a slow peer slows the handler).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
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
#include "platform/http/response_writer.h"

namespace platform::http {

struct ServerCore;

struct ServerStream {
  // buffered: the server's count of memory held by buffered body bytes.
  explicit ServerStream(std::atomic<size_t>& buffered) : buffered_(buffered) {}
  virtual ~ServerStream();
  ServerStream(const ServerStream&) = delete;
  ServerStream& operator=(const ServerStream&) = delete;

  // Made by the session before the handler starts; the handler's afterwards.
  Request req;
  ContextPtr ctx;
  bool expect_continue = false;  // the handler's first read asks for the body

  // --- shared with the handler's thread, under mu ---
  std::mutex mu;
  std::condition_variable cv;
  ReadBuffer in;              // body bytes the handler has not read yet
  size_t in_wake = 1;         // a waiting handler wakes once `in` holds this many
  bool in_end = false;        // the body is complete once `in` is empty
  std::optional<Error> in_error;
  size_t unreturned = 0;      // read by the handler, credit not yet given back
  bool return_posted = false;
  ReadBuffer out;             // answer bytes not yet framed
  bool out_end = false;       // the answer ends once `out` is empty
  bool out_deferred = false;  // the session waits for `out`: resume it on new bytes
  std::optional<Error> out_error;

  // Keeps the server's count in step with the memory `in` holds; under mu.
  void AccountLocked();
  // Body bytes arrived: they join `in`. True when a waiting handler should
  // wake for them. Takes mu.
  bool AddInput(const void* data, size_t len);
  // The body is complete: a handler waiting for it wakes. Takes mu.
  void EndInput();
  // Drops the body bytes the handler has not read; returns how many, whose
  // flow-control credit the peer is owed. Takes mu.
  size_t DropInput();

 private:
  std::atomic<size_t>& buffered_;
  size_t accounted_ = 0;
};

// What a stream's handler side asks of its session. Each call posts the work
// to the session's I/O thread and returns at once.
class StreamSession {
 public:
  virtual ~StreamSession() = default;
  // The handler read bytes of the body (st.unreturned): their flow-control
  // credit goes back to the peer.
  virtual void ReturnWindow(const std::shared_ptr<ServerStream>& st) = 0;
  // The handler wants the body of an "Expect: 100-continue" request.
  virtual void SendContinue(const std::shared_ptr<ServerStream>& st) = 0;
  // The answer's header fields (":status" first, names in lower case); body
  // false ends the stream with them.
  virtual void Respond(const std::shared_ptr<ServerStream>& st,
                       std::vector<Headers::Field> fields, bool body) = 0;
  // New answer bytes, or the end, wait in st.out.
  virtual void ResumeOutput(const std::shared_ptr<ServerStream>& st) = 0;
  // Ends the stream abruptly: its answer is broken.
  virtual void Reset(const std::shared_ptr<ServerStream>& st) = 0;
};

// The request body as the handler reads it: blocks until bytes, the end or
// a failure arrive, and hands the read bytes' credit back to the peer.
class StreamBodyReader final : public Reader {
 public:
  StreamBodyReader(std::shared_ptr<StreamSession> session, std::shared_ptr<ServerStream> stream,
                   WorkerPool& workers)
      : session_(std::move(session)), stream_(std::move(stream)), workers_(workers) {}
  Result<size_t> Read(std::span<char> buf) override;

 private:
  std::shared_ptr<StreamSession> session_;
  std::shared_ptr<ServerStream> stream_;
  WorkerPool& workers_;
  bool asked_ = false;  // "100 Continue" requested
};

// The answer as the handler writes it: an answer written whole before the
// handler returns, up to a small buffer, goes out with its Content-Length; a
// longer one streams as the peer's flow control allows.
class StreamResponseWriter final : public ResponseWriter {
 public:
  StreamResponseWriter(std::shared_ptr<StreamSession> session,
                       std::shared_ptr<ServerStream> stream, WorkerPool& workers, bool head)
      : session_(std::move(session)), stream_(std::move(stream)), workers_(workers), head_(head) {}

  Headers& headers() override { return answer_.headers; }
  void WriteHeader(int status) override { answer_.WriteHeader(status); }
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

  std::shared_ptr<StreamSession> session_;
  std::shared_ptr<ServerStream> stream_;
  WorkerPool& workers_;
  const bool head_;
  AnswerState answer_;
  bool committed_ = false;
  std::string buf_;
  std::optional<Error> failed_;
};

// The plain-text answer of a request refused without a handler (400, 417,
// 431): its text is placed in st.out, and the fields to respond with are
// returned.
std::vector<Headers::Field> RefusalAnswer(ServerStream& st, int status);

// Fills in st.req once the head arrived whole: from the pseudo-header
// fields method, target and authority, with end_stream when the stream
// ended with the head, proto ("HTTP/2.0"), the peer's remote "ip:port" and
// a context derived from base. The status to refuse the request with (400,
// 417), or 0.
int MakeStreamRequest(ServerStream& st, std::string method, std::string target,
                      const std::string& authority, bool end_stream, std::string_view proto,
                      std::string remote, const ContextPtr& base);

// Runs srv's handler for st on a worker thread, with the stream's body
// reader and response writer; then cancels the stream's context and calls
// returned on that thread. False when the server takes no more handlers.
bool StartStreamHandler(ServerCore& srv, std::shared_ptr<StreamSession> session,
                        std::shared_ptr<ServerStream> st, std::function<void()> returned);

}  // namespace platform::http
