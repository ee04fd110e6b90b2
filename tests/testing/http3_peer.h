// A real HTTP/3 server for interoperability tests: gtlsserver of the
// ngtcp2 examples (package ngtcp2-server) on 127.0.0.1 with a UDP port the
// system picks. It answers GET with files from a folder and discards
// request bodies.
#pragma once

#include <memory>
#include <string>

#include "platform/base/error.h"
#include "testing/certs.h"
#include "testing/testing.h"

namespace testing_util {

class Http3Peer {
 public:
  static constexpr char kProgram[] = "/usr/sbin/gtlsserver";
  // Whether the program is installed.
  static bool Available();
  // Serves the files of htdocs with certs' server certificate; its output
  // goes to log.
  static platform::Result<std::unique_ptr<Http3Peer>> Start(const TestCertificates& certs,
                                                            const std::string& htdocs,
                                                            const std::string& log);

  int port() const { return port_; }
  // "https://127.0.0.1:port"
  std::string origin() const { return "https://127.0.0.1:" + std::to_string(port_); }

 private:
  explicit Http3Peer(ChildProcess child) : child_(std::move(child)) {}
  ChildProcess child_;
  int port_ = 0;
};

}  // namespace testing_util
