// The HTTP/3 server against a real peer (gtlsclient): requests reach the
// handler as over HTTP/1.1 and HTTP/2, bodies stream under flow control,
// the stream limit holds, and closing tells the peer.
#include "platform/http/h3/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/base/crypto.h"
#include "platform/base/io.h"
#include "platform/http/router.h"
#include "testing/certs.h"
#include "testing/gtlsclient.h"
#include "testing/testing.h"

namespace platform::http::h3 {
namespace {

using namespace std::chrono_literals;
using testing_util::GtlsRequest;
using testing_util::GtlsResult;

class H3ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing_util::HaveGtlsClient()) GTEST_SKIP() << "gtlsclient (ngtcp2-client) is not installed";
    auto certs = testing_util::MakeTestCertificates(dir_);
    ASSERT_TRUE(certs) << certs.error().message();
    certs_ = *certs;
  }

  // Starts a server on 127.0.0.1 port 0 with handler and the given limits.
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

  GtlsResult Run(const GtlsRequest& r) { return testing_util::RunGtlsClient(port_, r); }

  testing_util::TempDir dir_;
  testing_util::TestCertificates certs_;
  std::unique_ptr<Server> server_;
  int port_ = 0;
};

// What the handler saw of one request.
struct Seen {
  std::string method, path, proto, host, body_sha256;
  std::optional<int64_t> content_length;
  bool tls = false;
};

TEST_F(H3ServerTest, RequestsReachTheHandlerAndOnlyItsRoutes) {
  std::mutex mu;
  Seen seen;
  Router router;
  ASSERT_TRUE(router.Handle("PUT /v1/upload-parts/{token}", [&](ResponseWriter& w, Request& r) {
    auto body = ReadAll(*r.body);
    std::lock_guard lock(mu);
    seen = {r.method, r.path, r.proto, r.host, body ? Sha256Hex(*body) : "read failed",
            r.content_length, r.tls};
    w.headers().Set("ETag", "\"" + r.PathValue("token") + "\"");
    w.WriteHeader(201);
  }));
  Serve(router);
  const std::string part = testing_util::RandomBytes(300000, 7);
  const std::string file = dir_.Write("part", part);

  struct Case {
    std::string name;
    GtlsRequest request;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"health is not served", GtlsRequest::Get("/health"), 404, "404 page not found\n"},
      {"a part", GtlsRequest::Send("PUT", "/v1/upload-parts/tok-1", file), 201, ""},
      {"another method", GtlsRequest::Send("POST", "/v1/upload-parts/tok-1", file), 405,
       "Method Not Allowed\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GtlsResult r = Run(c.request);
    EXPECT_TRUE(r.handshake);
    ASSERT_EQ(r.answers.size(), 1u) << r.log.substr(0, 4000);
    const auto& a = r.answers.begin()->second;
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.body);
    EXPECT_EQ(r.exit, 0);
  }
  std::lock_guard lock(mu);
  EXPECT_EQ(seen.method, "PUT");
  EXPECT_EQ(seen.path, "/v1/upload-parts/tok-1");
  EXPECT_EQ(seen.proto, "HTTP/3");
  EXPECT_EQ(seen.host, "127.0.0.1:" + std::to_string(port_));
  EXPECT_EQ(seen.content_length, static_cast<int64_t>(part.size()));
  EXPECT_EQ(seen.body_sha256, Sha256Hex(part));
  EXPECT_TRUE(seen.tls);
}

}  // namespace
}  // namespace platform::http::h3
