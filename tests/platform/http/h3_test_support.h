// What the HTTP/3 server tests share: a server on the test certificates at
// 127.0.0.1 port 0, gtlsclient runs against it, and a UDP socket for
// hand-made datagrams.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/http/h3/server.h"
#include "testing/certs.h"
#include "testing/gtlsclient.h"
#include "testing/testing.h"

namespace platform::http::h3 {

inline constexpr size_t kMiB = 1 << 20;

class H3ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing_util::HaveGtlsClient()) {
      GTEST_SKIP() << "gtlsclient (ngtcp2-client) is not installed";
    }
    auto certs = testing_util::MakeTestCertificates(dir_);
    ASSERT_TRUE(certs) << certs.error().message();
    certs_ = *certs;
  }

  // Starts a server on 127.0.0.1 port 0 with handler and config's limits.
  void Serve(Handler handler, ServerConfig config = {}) {
    config.addr = "127.0.0.1:0";
    config.handler = std::move(handler);
    config.tls_cert_file = certs_.cert_file;
    config.tls_key_file = certs_.key_file;
    server_ = std::make_unique<Server>(std::move(config));
    auto started = server_->Start();
    ASSERT_TRUE(started) << started.error().message();
    port_ = server_->Port();
    ASSERT_NE(port_, 0);
  }

  testing_util::GtlsResult Run(const testing_util::GtlsRequest& r) {
    return testing_util::RunGtlsClient(port_, r);
  }

  testing_util::TempDir dir_;
  testing_util::TestCertificates certs_;
  std::unique_ptr<Server> server_;
  int port_ = 0;
};

// A UDP socket on 127.0.0.1 that sends to one port.
class UdpPeer {
 public:
  explicit UdpPeer(int port) : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0)) {
    to_.sin_family = AF_INET;
    to_.sin_port = htons(static_cast<uint16_t>(port));
    to_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  }
  ~UdpPeer() { ::close(fd_); }
  UdpPeer(const UdpPeer&) = delete;
  UdpPeer& operator=(const UdpPeer&) = delete;

  void Send(const std::vector<uint8_t>& datagram) {
    ASSERT_EQ(::sendto(fd_, datagram.data(), datagram.size(), 0,
                       reinterpret_cast<const sockaddr*>(&to_), sizeof to_),
              static_cast<ssize_t>(datagram.size()));
  }
  // The next datagram that arrives within timeout; empty when none does.
  std::vector<uint8_t> Receive(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return {};
    std::vector<uint8_t> buf(65536);
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return buf;
  }

 private:
  int fd_;
  sockaddr_in to_{};
};

}  // namespace platform::http::h3
