// One HTTP/3 request stream: the shared stream state of server_stream.h and
// what the session keeps of it on the I/O thread. Internal to the server.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <string>

#include "platform/http/server_stream.h"

namespace platform::http::h3 {

struct Http3Stream final : ServerStream {
  using SteadyTime = std::chrono::steady_clock::time_point;
  static constexpr SteadyTime kNever = SteadyTime::max();

  // buffered: the server's count of memory held by buffered body bytes.
  Http3Stream(int64_t id, std::atomic<size_t>& buffered) : ServerStream(buffered), id(id) {}

  const int64_t id;

  // --- the session's, on the I/O thread ---
  std::string method, path, authority;  // the pseudo-header fields
  SteadyTime started;         // the head began
  size_t header_bytes = 0;    // the head's size as the limit counts it
  size_t header_charged = 0;  // of it, charged to the server's budget of unfinished heads
  int refusal = 0;            // a status answered without a handler (400, 417, 431)
  bool awaiting_body = false; // the handler starts with the first body bytes
  bool wake_pending = false;  // new body bytes: the handler is woken after the batch
  bool dispatched = false;
  bool handler_done = false;  // the handler returned, or none will run
  bool discard_body = false;  // body bytes are dropped as they come
  bool remote_ended = false;  // the request's end arrived
  bool responded = false;     // the answer's header was submitted
  bool response_ended = false;  // the whole answer was handed to the connection
  bool credit_owed = false;   // the stream's slot goes back to the peer when the handler returns
  SteadyTime read_deadline = kNever;
  SteadyTime write_deadline = kNever;

  // Answer bytes handed to the connection and not yet acknowledged by the
  // peer: the connection refers to them until then.
  std::deque<std::string> unacked;
  size_t acked_in_front = 0;  // of unacked.front()

  SteadyTime NextDeadline() const { return std::min(read_deadline, write_deadline); }
};

}  // namespace platform::http::h3
