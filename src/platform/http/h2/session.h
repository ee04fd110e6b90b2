// One HTTP/2 connection of the server, on nghttp2: the session reads frames
// from the connection's transport, turns each request stream into a Request
// for the server's handler on a worker thread, and frames the answers. Only
// TLS connections whose handshake agreed on "h2" get here. Internal to the
// server.
//
// Everything that touches the nghttp2 session runs on the connection's
// strand; a handler's thread meets its stream in the stream's buffers and
// posts what the session must do (give window back, send headers, resume
// data, end the stream).
//
// Bounds: at most min(100, max_handlers) open streams and as many running
// handlers per connection; a request head of at most max_header_bytes (also
// advertised), all heads held by one connection at most
// max(max_header_bytes, 1 MiB), unfinished heads charged to the server's
// budget as HTTP/1 heads are; a stream buffers at most its window (1 MiB) of
// unread body, a connection at most its window (4 MiB). A body still coming
// after the whole answer went out is dropped for 2 s, then RST_STREAM
// (NO_ERROR) asks the peer to stop.
#pragma once

#include <nghttp2/nghttp2.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "platform/http/h2/stream.h"
#include "platform/http/server_core.h"
#include "platform/http/transport.h"

namespace platform::http {

// Serves a connection whose TLS handshake agreed on "h2"; remote is the
// peer's "ip:port".
void StartHttp2Session(ServerCore& srv, std::unique_ptr<Transport> transport, std::string remote);

class Http2Session final : public ServedConnection,
                           public StreamSession,
                           public std::enable_shared_from_this<Http2Session> {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;

  Http2Session(ServerCore& srv, std::unique_ptr<Transport> transport, std::string remote);
  ~Http2Session() override;
  Http2Session(const Http2Session&) = delete;
  Http2Session& operator=(const Http2Session&) = delete;

  void Start();

  // --- any thread ---
  void CloseIfIdle() override;
  void ForceClose() override;

  // --- a handler's thread: each posts to the strand and returns ---
  void ReturnWindow(const std::shared_ptr<ServerStream>& st) override;
  void SendContinue(const std::shared_ptr<ServerStream>& st) override;
  void Respond(const std::shared_ptr<ServerStream>& st, std::vector<Headers::Field> fields,
               bool body) override;
  void ResumeOutput(const std::shared_ptr<ServerStream>& st) override;
  // Ends the stream with RST_STREAM (INTERNAL_ERROR).
  void Reset(const std::shared_ptr<ServerStream>& st) override;
  // The handler returned; its answer is complete or reset.
  void HandlerReturned(const std::shared_ptr<Http2Stream>& st);

  // --- nghttp2 callbacks, on the strand (session_frames.cpp) ---
  int OnBeginHeaders(const nghttp2_frame* frame);
  int OnHeader(const nghttp2_frame* frame, std::string_view name, std::string_view value);
  int OnFrameRecv(const nghttp2_frame* frame);
  int OnDataChunk(int32_t stream_id, const uint8_t* data, size_t len);
  int OnStreamClose(int32_t stream_id, uint32_t error_code);
  int OnFrameSend(const nghttp2_frame* frame);
  ssize_t ReadData(int32_t stream_id, uint8_t* buf, size_t length, uint32_t* flags);

 private:
  std::shared_ptr<Http2Session> Self() { return shared_from_this(); }
  const ServerConfig& Config() const;
  template <class F>
  void OnStrand(const std::shared_ptr<ServerStream>& st, F fn);

  // session.cpp: the connection's life.
  bool OpenSession();
  void ReadMore();
  void OnRead(error_code ec, const char* data, size_t n);
  void SendPending();
  void MaybeClose();
  void CloseNow();
  void GoAway(uint32_t code);
  void UpdateIdle();
  void Rearm();
  void OnTimer();
  void StreamTimers(SteadyTime now);
  void ReleaseReadBuffer();

  // session_frames.cpp: requests and answers.
  std::shared_ptr<Http2Stream> Find(int32_t id);
  void HeadDone(const std::shared_ptr<Http2Stream>& st, bool end_stream);
  int BuildRequest(Http2Stream& st, bool end_stream);
  void Refuse(const std::shared_ptr<Http2Stream>& st, int status);
  void RemoteEnded(const std::shared_ptr<Http2Stream>& st);
  void Dispatch(const std::shared_ptr<Http2Stream>& st);
  void StartHandler(const std::shared_ptr<Http2Stream>& st);
  void StartQueued();
  void DiscardBody(Http2Stream& st);
  void ReadTimedOut(const std::shared_ptr<Http2Stream>& st);
  void WriteTimedOut(const std::shared_ptr<Http2Stream>& st, SteadyTime now);
  void FailStream(Http2Stream& st, const Error& in_err, const Error& out_err);
  void DropStream(Http2Stream& st, const Error& in_err, const Error& out_err, bool cancel = true);
  void SubmitResponse(Http2Stream& st, const std::vector<Headers::Field>& fields, bool body);

  ServerCore& srv_;
  std::unique_ptr<Transport> transport_;
  tcp::socket::executor_type executor_;  // the connection's strand
  std::string remote_;
  nghttp2_session* session_ = nullptr;
  boost::asio::steady_timer timer_;
  SteadyTime timer_at_ = Http2Stream::kNever;
  uint64_t timer_gen_ = 0;
  SteadyTime idle_deadline_ = Http2Stream::kNever;
  SteadyTime close_deadline_ = Http2Stream::kNever;
  std::unordered_map<int32_t, std::shared_ptr<Http2Stream>> streams_;
  std::deque<std::shared_ptr<Http2Stream>> queue_;  // waiting for a handler slot
  size_t stream_limit_ = 0;     // open streams and running handlers, each
  size_t live_handlers_ = 0;    // started on this connection, not yet returned
  size_t held_header_bytes_ = 0;  // heads of the streams open now
  std::unique_ptr<char[]> read_buf_;
  char one_byte_ = 0;
  bool reading_ = false;
  std::string write_buf_;
  bool writing_ = false;
  SteadyTime write_started_;
  bool idle_ = true;
  bool goaway_sent_ = false;
  bool closed_ = false;
  bool registered_ = false;
};

}  // namespace platform::http
