// A ResponseWriter that records the answer, for driving handlers and routers
// without a network.
#pragma once

#include <string>
#include <string_view>

#include "platform/http/handler.h"

namespace testing_util {

class RecordingWriter : public platform::http::ResponseWriter {
 public:
  platform::http::Headers& headers() override { return headers_; }
  void WriteHeader(int status) override {
    if (!status_) status_ = status;
  }
  platform::Status Write(std::string_view data) override {
    WriteHeader(200);
    body_ += data;
    return {};
  }
  platform::Status Flush() override { return {}; }
  // The status written, 200 when only a body was written.
  int status() const { return status_ ? status_ : 200; }
  const std::string& body() const { return body_; }

 private:
  platform::http::Headers headers_;
  int status_ = 0;
  std::string body_;
};

}  // namespace testing_util
