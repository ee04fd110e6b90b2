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

  Headers& headers() override { return headers_; }
  void WriteHeader(int status) override;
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
  Headers headers_;
  int status_ = 200;
  bool wrote_header_ = false;
  bool body_allowed_ = true;
  bool committed_ = false;
  bool finishing_ = false;
  Framing framing_ = Framing::kNone;
  std::optional<int64_t> declared_;
  int64_t written_ = 0;
  std::string buf_;
  std::optional<Error> failed_;
};

}  // namespace platform::http
