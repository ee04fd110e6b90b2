/*
 * Builds and starts a platform HTTP server for a LocalServer, forcing the listen address to
 * loopback port 0 whatever config held.
 */
#include "testing/local_server.h"

#include <stdexcept>

namespace testing_util {

LocalServer::LocalServer(platform::http::Handler handler, platform::http::ServerConfig config) {
  config.addr = "127.0.0.1:0";
  config.handler = std::move(handler);
  server = std::make_unique<platform::http::Server>(std::move(config));
  if (auto started = server->Start(); !started) {
    throw std::runtime_error("test server: " + started.error().message());
  }
  // The port is read only after Start, once the system has picked it.
  port_ = server->Port();
}

std::string LocalServer::addr() const { return "127.0.0.1:" + std::to_string(port_); }

std::string LocalServer::url(std::string_view path) const {
  return "http://" + addr() + std::string(path);
}

}  // namespace testing_util
