// What the HTTP/3 server tests share: a server on the test certificates at
// 127.0.0.1 port 0 and gtlsclient runs against it.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/http/h3/server.h"
#include "testing/certs.h"
#include "testing/gtlsclient.h"
#include "testing/quic_peer.h"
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

}  // namespace platform::http::h3
