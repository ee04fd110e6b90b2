#include "platform/http/serve.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <future>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "platform/os/file.h"
#include "platform/http/client.h"
#include "platform/http/router.h"
#include "testing/local_server.h"
#include "testing/net.h"
#include "testing/recording_writer.h"
#include "testing/testing.h"

namespace platform::http {
namespace {

using testing_util::RunShell;

using namespace std::chrono_literals;
using platform::http::Request;
using platform::http::ResponseWriter;

// The expected body lists role before status, the order in which std::map holds the keys.
TEST(WriteJSONTest, ReplacesContentTypeAndWritesCompactLine) {
  testing_util::RecordingWriter w;
  w.headers().Set("Content-Type", "text/html");
  std::map<std::string, std::string> m = {{"status", "ok"}, {"role", "relay"}};
  WriteJSON(w, 200, nlohmann::json(m));
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.headers().Values("Content-Type"), std::vector<std::string>{"application/json"});
  EXPECT_EQ(w.body(), "{\"role\":\"relay\",\"status\":\"ok\"}\n");

  testing_util::RecordingWriter e;
  WriteJSON(e, 401, platform::json::Value{{"error", "<a&b>"}});
  EXPECT_EQ(e.status(), 401);
  EXPECT_EQ(e.body(), "{\"error\":\"\\u003ca\\u0026b\\u003e\"}\n");
}

// The answer reaches the peer whole, with its length, while the handler
// still works: the peer has it before the handler returns.
TEST(SendJSONTest, TheAnswerLeavesBeforeTheHandlerEnds) {
  // The promise is set only after the client has its response, and the handler waits on it. The
  // handler can therefore see it ready only if SendJSON sent the answer before the handler
  // returned.
  std::promise<void> answered;
  std::shared_future<void> seen = answered.get_future().share();
  std::atomic<bool> waited{false};
  testing_util::LocalServer server([&](ResponseWriter& w, Request&) {
    SendJSON(w, 200, platform::json::Value{{"done", true}});
    waited = seen.wait_for(10s) == std::future_status::ready;
  });
  platform::http::HttpRequest req;
  req.url = server.url("/");
  auto resp = platform::http::DefaultClient().Do(platform::Context::Background(), req);
  answered.set_value();
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status_code, 200);
  EXPECT_EQ(resp->headers.Get("Content-Type"), "application/json");
  // The body {"done":true} is 13 bytes, and the trailing newline makes 14.
  EXPECT_EQ(resp->headers.Get("Content-Length"), "14");
  EXPECT_EQ(resp->body, "{\"done\":true}\n");
  // The handler is done once the reset returns, so waited holds its final value when it is
  // checked.
  server.server.reset();  // waits for the handler
  EXPECT_TRUE(waited.load());
}

// Listen on 127.0.0.1, port 0, in the background; the future holds its
// result. Listen does not tell the port it got: it is the one this process
// listens on, as nothing else in it listens meanwhile.
struct Served {
  Served(platform::http::Handler handler, std::chrono::milliseconds grace,
         std::function<Status()> prepare = nullptr) {
    // The lambda captures this and reads ctx. Members are built before the constructor body runs,
    // so ctx already exists when the thread starts.
    result = std::async(std::launch::async, [this, handler, grace, prepare] {
      return prepare ? Listen(ctx, "127.0.0.1:0", handler, prepare, grace)
                     : Listen(ctx, "127.0.0.1:0", handler, grace);
    });
    // The wait also ends when Listen has already returned, for example after a failed bind. In
    // that case port stays 0 instead of the wait running until it times out.
    testing_util::WaitUntil([&] {
      port = testing_util::ListeningPort(getpid());
      return port != 0 || result.wait_for(0s) == std::future_status::ready;
    });
    addr = "127.0.0.1:" + std::to_string(port);
  }
  ~Served() {
    ctx->Cancel();
    // After Stop has called get, result is no longer valid, so this wait is skipped.
    if (result.valid()) result.wait();  // Listen returns within its grace
  }
  // Ends ctx and gives Listen's result.
  platform::Status Stop() {
    ctx->Cancel();
    // The 30s bound turns a Listen that hangs into a failed Status instead of a hung test.
    if (result.wait_for(30s) != std::future_status::ready) {
      return platform::Fail("Listen did not return");
    }
    return result.get();
  }
  platform::ContextPtr ctx = platform::Context::WithCancel(platform::Context::Background());
  int port = 0;
  std::string addr;
  std::future<platform::Status> result;
};

TEST(ListenTest, ServesUntilCancelledAndWaitsForRunningRequests) {
  platform::http::Router router;
  std::promise<void> started;
  ASSERT_TRUE(router.Handle("GET /health", [](ResponseWriter& w, Request&) {
    WriteJSON(w, 200, platform::json::Value{{"role", "relay"}, {"status", "ok"}});
  }));
  ASSERT_TRUE(router.Handle("POST /slow", [&](ResponseWriter& w, Request&) {
    started.set_value();
    std::this_thread::sleep_for(300ms);
    WriteJSON(w, 200, platform::json::Value{{"done", true}});
  }));
  // A 5s grace is far longer than the 300ms the slow handler sleeps, so Stop should finish
  // cleanly.
  Served s(router, 5s);
  ASSERT_NE(s.port, 0);
  auto health = RunShell("curl -sS -i --max-time 5 http://" + s.addr + "/health");
  EXPECT_NE(health.out.find("HTTP/1.1 200 OK"), std::string::npos) << health.out;
  EXPECT_NE(health.out.find("Content-Type: application/json"), std::string::npos);
  EXPECT_TRUE(health.out.ends_with("\r\n\r\n{\"role\":\"relay\",\"status\":\"ok\"}\n"));

  auto slow = std::async(std::launch::async, [&] {
    return RunShell("curl -sS --max-time 10 -X POST http://" + s.addr + "/slow");
  });
  // Stop is called only once the slow handler has started. This checks that a request already
  // running still gets its full answer after cancellation.
  ASSERT_EQ(started.get_future().wait_for(10s), std::future_status::ready);
  auto result = s.Stop();
  EXPECT_TRUE(result) << result.error().message();
  EXPECT_EQ(slow.get().out, "{\"done\":true}\n");
}

TEST(ListenTest, RequestsPastTheGraceGiveTheDeadlineError) {
  std::promise<void> started;
  std::atomic<bool> cancelled = false;
  // The 200ms grace is far shorter than the handler's 30s wait. Listen therefore gives up on the
  // handler, and the handler's context is cancelled.
  Served s(
      [&](ResponseWriter& w, Request& r) {
        started.set_value();
        cancelled = r.context->WaitFor(30s);
      },
      200ms);
  ASSERT_NE(s.port, 0);
  auto hung = std::async(std::launch::async, [&] {
    return RunShell("curl -sS --max-time 20 http://" + s.addr + "/hang");
  });
  ASSERT_EQ(started.get_future().wait_for(10s), std::future_status::ready);
  auto result = s.Stop();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "context deadline exceeded");
  EXPECT_TRUE(cancelled);  // Listen returned only after the handler saw the cancel
  hung.get();
}

TEST(ListenTest, AddressInUseFailsAtOnce) {
  platform::http::Router router;
  Served first(router, 1s);
  ASSERT_NE(first.port, 0);
  auto ctx = platform::Context::WithCancel(platform::Context::Background());
  // The first server still holds this exact address, so the bind fails and Listen returns without
  // serving.
  auto s = Listen(ctx, first.addr, router);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "listen tcp " + first.addr + ": bind: address already in use");
}

TEST(ListenTest, PrepareRunsOnceTheAddressIsHeldAndBeforeAnyRequest) {
  platform::http::Router router;
  std::atomic<bool> prepared = false;
  ASSERT_TRUE(router.Handle("GET /prepared", [&](ResponseWriter& w, Request&) {
    WriteJSON(w, 200, platform::json::Value(prepared.load()));
  }));
  std::promise<void> entered, release;
  Served s(router, 10s, [&]() -> Status {
    entered.set_value();
    release.get_future().wait_for(30s);
    prepared = true;
    return {};
  });
  ASSERT_NE(s.port, 0);
  ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);
  // A request made while prepare runs waits for it.
  testing_util::RawConn early(s.port);
  ASSERT_TRUE(early.connected());
  early.Send("GET /prepared HTTP/1.1\r\nHost: x\r\n\r\n");
  // A second server on the held address fails before its prepare. (Its
  // context has ended, so it would not stay if it did start.)
  auto ctx = platform::Context::WithCancel(platform::Context::Background());
  // The context ends before this second Listen is called. Even if its bind worked, it would stop
  // at once and not keep the address.
  ctx->Cancel();
  bool secondPrepared = false;
  auto second = Listen(ctx, s.addr, router, [&]() -> Status {
    secondPrepared = true;
    return {};
  });
  ASSERT_FALSE(second);
  // Prepare never ran, which shows the bind is tried and fails before prepare is called.
  EXPECT_FALSE(secondPrepared);
  release.set_value();
  std::string answer = early.ReadResponse(false, 20s);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  // The body true shows the handler ran only after prepare had set prepared.
  EXPECT_TRUE(answer.ends_with("\r\n\r\ntrue\n")) << answer;
  EXPECT_TRUE(s.Stop());
}

TEST(ListenTest, AFailedPrepareIsReturnedAndAnswersNothing) {
  platform::http::Router router;
  std::atomic<int> handled = 0;
  ASSERT_TRUE(router.Handle("GET /x", [&](ResponseWriter& w, Request&) { ++handled; }));
  std::promise<void> entered, release;
  Served s(router, 10s, [&]() -> Status {
    entered.set_value();
    release.get_future().wait_for(30s);
    // The error text from prepare is returned by Listen exactly as given, as checked below.
    return platform::Fail("remove leftovers: open /spool: not a directory");
  });
  ASSERT_NE(s.port, 0);
  ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);
  // Sent while prepare runs: the connection is dropped without an answer.
  testing_util::RawConn early(s.port);
  ASSERT_TRUE(early.connected());
  early.Send("GET /x HTTP/1.1\r\nHost: x\r\n\r\n");
  release.set_value();
  auto result = s.Stop();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "remove leftovers: open /spool: not a directory");
  // The request sent during prepare gets no bytes back before the connection closes, and the
  // handler count below stays at zero.
  EXPECT_EQ(early.ReadUntilClose(20s), "");
  EXPECT_EQ(handled, 0);
}

}  // namespace
}  // namespace platform::http
