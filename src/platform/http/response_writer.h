// The HTTP/1.x answer as a handler writes it: status line, headers and body
// framing (Content-Length when the whole answer is known, chunked otherwise).
// Internal to the server.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/http/handler.h"

namespace platform::http {

// The current time as an answer's Date header value.
std::string HttpDate();

// What an answer obeys on every transport, whatever its framing: a status
// in range, no body after 204 or 304, and no more bytes than a declared
// Content-Length.
struct AnswerState {
  Headers headers;
  int status = 200;
  bool wrote_header = false;
  bool body_allowed = true;
  std::optional<int64_t> declared;  // a valid Content-Length set by the handler
  int64_t written = 0;

  // Fixes the status once; a Content-Length that is no count is dropped.
  void WriteHeader(int code);
  // Counts n body bytes about to go out, or refuses them.
  Status Admit(size_t n);
};

// Where a response writer sends its bytes: the connection.
class ResponseSink {
 public:
  virtual ~ResponseSink() = default;
  // Blocking; writes every piece in order.
  virtual Status Send(std::span<const std::string_view> pieces) = 0;
  // The handler is done: tail is the answer's last bytes. Does not block.
  virtual void Finish(std::string tail, bool keep_alive) = 0;
};

class Http1ResponseWriter final : public ResponseWriter {
 public:
  // head: the request was HEAD; version 10 or 11; keep_alive: the request
  // allows the connection to stay open; shutting turns true when the server
  // stops, which closes the connection after this answer.
  Http1ResponseWriter(ResponseSink& sink, bool head, int version, bool keep_alive,
                      const std::atomic<bool>& shutting)
      : sink_(sink), head_(head), version_(version), keep_alive_(keep_alive), shutting_(shutting) {}

  Headers& headers() override { return answer_.headers; }
  void WriteHeader(int status) override { answer_.WriteHeader(status); }
  Status Write(std::string_view data) override;
  Status Flush() override;

  // After the handler returned (ok false: it threw): sends what is left.
  void Finish(bool ok);

 private:
  enum class Framing { kNone, kFixed, kChunked, kUntilClose };

  std::string BuildHead();
  void ChooseFraming();
  Status Emit(std::string_view extra);

  ResponseSink& sink_;
  const bool head_;
  const int version_;
  bool keep_alive_;
  const std::atomic<bool>& shutting_;
  AnswerState answer_;
  bool committed_ = false;
  bool finishing_ = false;
  Framing framing_ = Framing::kNone;
  std::string buf_;
  std::optional<Error> failed_;
};

}  // namespace platform::http
