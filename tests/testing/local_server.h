// An in-process HTTP server for tests and benchmarks.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/http/handler.h"
#include "platform/http/server.h"

namespace testing_util {

// Serves handler on 127.0.0.1 at a port the system picked, with config's
// other settings; closes (waiting for running handlers) with the object.
// Throws std::runtime_error when the server cannot start.
struct LocalServer {
  explicit LocalServer(platform::http::Handler handler, platform::http::ServerConfig config = {});

  int port() const { return port_; }
  // "127.0.0.1:port"
  std::string addr() const;
  // "http://127.0.0.1:port" followed by path.
  std::string url(std::string_view path = "") const;

  // Reset it to close the server early.
  std::unique_ptr<platform::http::Server> server;

 private:
  int port_ = 0;
};

// A handler that answers text.
inline platform::http::Handler Text(std::string text) {
  return [text](platform::http::ResponseWriter& w, platform::http::Request&) {
    (void)w.Write(text);
  };
}

}  // namespace testing_util
