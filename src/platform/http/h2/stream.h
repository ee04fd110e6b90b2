// One HTTP/2 request stream: the shared stream state of server_stream.h and
// what the session keeps of it on the connection's strand. Internal to the
// server.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>

#include "platform/http/server_stream.h"

namespace platform::http {

class Http2Session;

struct Http2Stream final : ServerStream {
  using SteadyTime = std::chrono::steady_clock::time_point;
  static constexpr SteadyTime kNever = SteadyTime::max();

  // buffered: the server's count of memory held by buffered body bytes.
  Http2Stream(int32_t id, std::atomic<size_t>& buffered) : ServerStream(buffered), id(id) {}

  const int32_t id;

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
  bool responded = false;     // the final HEADERS were submitted
  SteadyTime header_deadline = kNever;
  SteadyTime read_deadline = kNever;
  SteadyTime write_deadline = kNever;
  SteadyTime linger_deadline = kNever;  // the answer is out, the body still comes

  SteadyTime NextDeadline() const {
    return std::min({header_deadline, read_deadline, write_deadline, linger_deadline});
  }
};

}  // namespace platform::http
