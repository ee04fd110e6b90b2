// The HTTP/3 server against a real peer (gtlsclient): requests reach the
// handler as over HTTP/1.1 and HTTP/2, bodies stream under flow control,
// the stream limit holds, and closing tells the peer.
#include "platform/http/h3/server.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/base/crypto.h"
#include "platform/base/io.h"
#include "platform/http/router.h"
#include "platform/http/h3_test_support.h"

namespace platform::http::h3 {
namespace {

using namespace std::chrono_literals;
using testing_util::GtlsRequest;
using testing_util::GtlsResult;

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

// The handler that does not read holds the peer to one stream window: the
// server buffers no more, and the whole body arrives once it reads.
TEST_F(H3ServerTest, BodiesStreamUnderFlowControl) {
  std::atomic<size_t> peak{0};
  std::mutex mu;  // the answer reaches this thread through another process
  std::string digest;
  Serve([&](ResponseWriter& w, Request& r) {
    testing_util::WaitUntil([&] { return server_->Stats().read_buffer_bytes >= kMiB; });
    std::this_thread::sleep_for(200ms);  // room for a peer that sends past its credit
    peak = server_->Stats().read_buffer_bytes;
    auto body = ReadAll(*r.body);
    {
      std::lock_guard lock(mu);
      digest = body ? Sha256Hex(*body) : "read failed";
    }
    w.WriteHeader(204);
  });
  const std::string part = testing_util::RandomBytes(6 * kMiB, 3);
  GtlsResult r = Run(GtlsRequest::Send("PUT", "/part", dir_.Write("part", part)));
  ASSERT_EQ(r.answers.size(), 1u);
  EXPECT_EQ(r.answers.begin()->second.status, 204);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(digest, Sha256Hex(part));
  }
  EXPECT_GE(peak.load(), kMiB);
  EXPECT_LE(peak.load(), 2 * kMiB);  // one window, in a buffer grown by halves
  EXPECT_TRUE(testing_util::WaitUntil([&] { return server_->Stats().read_buffer_bytes == 0; }));
}

// A connection has at most max_streams requests open; the peer gets a
// stream back once one has been answered.
TEST_F(H3ServerTest, StreamLimitHoldsPerConnection) {
  std::mutex mu;
  std::condition_variable cv;
  int active = 0, most = 0;
  ServerConfig config;
  config.max_streams = 2;
  Serve([&](ResponseWriter& w, Request&) {
    std::unique_lock lock(mu);
    most = std::max(most, ++active);
    cv.notify_all();
    // Wait for a second request, which a limit of 2 lets in.
    cv.wait_for(lock, 1s, [&] { return active >= 2; });
    --active;
    lock.unlock();
    (void)w.Write("ok");
  }, config);
  GtlsRequest request = GtlsRequest::Get("/");
  request.count = 5;
  GtlsResult r = Run(request);
  ASSERT_EQ(r.answers.size(), 5u) << r.log.substr(0, 4000);
  for (const auto& [id, a] : r.answers) {
    EXPECT_EQ(a.status, 200) << id;
    EXPECT_EQ(a.body, "ok") << id;
  }
  std::lock_guard lock(mu);
  EXPECT_EQ(most, 2);
}

// Answers that come before the body is read refuse the rest of it, and the
// credit of what was buffered goes back to the connection: many such
// requests, which together buffer far more than the connection's window,
// are all answered on one connection.
TEST_F(H3ServerTest, EarlyAnswersGiveTheirCreditBack) {
  ServerConfig config;
  config.max_streams = 1;
  Serve([&](ResponseWriter& w, Request&) {
    // Most of the stream's window is buffered by now.
    testing_util::WaitUntil([&] { return server_->Stats().read_buffer_bytes >= kMiB / 2; });
    WriteError(w, "upload grant unavailable", 403);
  }, config);
  GtlsRequest request =
      GtlsRequest::Send("PUT", "/p", dir_.Write("body", testing_util::RandomBytes(2 * kMiB, 4)));
  request.count = 24;  // 12 MiB buffered and never read
  request.extra = {"--timeout=10s"};  // a stalled connection ends soon
  GtlsResult r = Run(request);
  ASSERT_EQ(r.answers.size(), 24u) << r.log.substr(0, 4000);
  for (const auto& [id, a] : r.answers) {
    EXPECT_EQ(a.status, 403) << id;
    EXPECT_EQ(a.body, "upload grant unavailable\n") << id;
  }
  EXPECT_TRUE(testing_util::WaitUntil([&] { return server_->Stats().read_buffer_bytes == 0; }));
}

TEST_F(H3ServerTest, HeadsBeyondTheLimitAre431) {
  Serve([](ResponseWriter& w, Request&) { w.WriteHeader(204); });
  struct Case {
    size_t path_length;
    int status;
  };
  for (const auto& c : std::vector<Case>{{15000, 204}, {17000, 431}}) {
    SCOPED_TRACE(c.path_length);
    GtlsResult r = Run(GtlsRequest::Get("/" + std::string(c.path_length - 1, 'p')));
    ASSERT_EQ(r.answers.size(), 1u) << r.log.substr(0, 4000);
    EXPECT_EQ(r.answers.begin()->second.status, c.status);
  }
}

// Closing the server cancels the running request and tells the peer, which
// does not wait for its idle time-out.
TEST_F(H3ServerTest, CloseCancelsRequestsAndTellsThePeer) {
  std::atomic<bool> entered{false}, cancelled{false};
  Serve([&](ResponseWriter&, Request& r) {
    entered = true;
    cancelled = r.context->WaitFor(30s);
  });
  const std::string log = dir_.Join("client.log");
  auto client = testing_util::StartGtlsClient(port_, GtlsRequest::Get("/slow"), log);
  ASSERT_TRUE(testing_util::WaitUntil([&] { return entered.load(); }));
  server_->Close();
  EXPECT_TRUE(testing_util::WaitUntil([&] { return cancelled.load(); }));
  ASSERT_TRUE(client.Wait(20s).has_value());
  auto r = testing_util::ParseGtlsLog(testing_util::ReadAll(log));
  EXPECT_TRUE(r.closed_by_peer);
  EXPECT_TRUE(r.answers.empty() || r.answers.begin()->second.status == 0);
}

// A peer that goes away in the middle of a body: the handler's read fails
// and its context ends once the connection times out.
TEST_F(H3ServerTest, APeerThatLeavesCancelsItsRequest) {
  std::atomic<bool> reading{false}, failed{false}, cancelled{false};
  ServerConfig config;
  config.idle_timeout = 1s;
  Serve([&](ResponseWriter&, Request& r) {
    std::string buf(64 << 10, '\0');
    reading = true;
    for (;;) {
      auto n = r.body->Read(buf);
      if (!n) {
        failed = true;
        break;
      }
      if (*n == 0) break;
      std::this_thread::sleep_for(5ms);  // a slow reader: the peer is still sending
    }
    cancelled = r.context->WaitFor(10s);
  }, config);
  const std::string file = dir_.Write("big", testing_util::RandomBytes(64 * kMiB, 5));
  auto client = testing_util::StartGtlsClient(port_, GtlsRequest::Send("PUT", "/p", file),
                                              dir_.Join("client.log"));
  ASSERT_TRUE(testing_util::WaitUntil([&] { return reading.load(); }));
  client.Signal(SIGKILL);
  (void)client.Wait(5s);
  EXPECT_TRUE(testing_util::WaitUntil([&] { return failed.load() && cancelled.load(); }, 20s));
  EXPECT_TRUE(testing_util::WaitUntil([&] { return server_->Stats().connections == 0; }));
}

}  // namespace
}  // namespace platform::http::h3
