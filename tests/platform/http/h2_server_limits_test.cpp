// What an HTTP/2 peer can make the server hold, and how streams end: flow
// control against slow handlers, waiting bodies, head and body limits,
// time-outs, shutdown and close.
#include <atomic>
#include <cstring>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "platform/base/crypto.h"
#include "platform/base/io.h"
#include "platform/http/h2_test_support.h"

namespace platform::http {
namespace {

using namespace std::chrono_literals;
using testing_util::LocalServer;
using testing_util::WaitUntil;

// A body the handler does not read stays with the peer beyond one stream
// window: the server holds no more than that, and the upload completes
// once the handler reads.
TEST_F(H2ServerTest, AHandlerThatDoesNotReadHoldsThePeerToTheWindow) {
  constexpr size_t kBody = 24 * kMiB;
  constexpr size_t kWindow = kMiB;
  Gate gate;
  std::promise<void> started;
  auto server = Serve([&](ResponseWriter& w, Request& r) {
    started.set_value();
    if (!gate.Wait()) return;
    Sha256 sha;
    std::vector<char> buf(64 << 10);
    for (;;) {
      auto n = r.body->Read(buf);
      if (!n) return WriteError(w, n.error().message(), 400);
      if (*n == 0) break;
      sha.Update({buf.data(), *n});
    }
    (void)w.Write(sha.HexDigest());
  });
  size_t idle_bytes = server->server->Stats().read_buffer_bytes;

  // A body of kBody bytes that counts what the client took from it.
  std::string chunk = testing_util::RandomBytes(kMiB, 7);
  std::atomic<size_t> pulled{0};
  struct Counting : Reader {
    const std::string& chunk;
    std::atomic<size_t>& pulled;
    Counting(const std::string& c, std::atomic<size_t>& p) : chunk(c), pulled(p) {}
    Result<size_t> Read(std::span<char> buf) override {
      size_t at = pulled.load();
      if (at >= kBody) return 0;
      size_t n = std::min({buf.size(), kBody - at, chunk.size() - at % chunk.size()});
      std::memcpy(buf.data(), chunk.data() + at % chunk.size(), n);
      pulled += n;
      return n;
    }
  } body(chunk, pulled);
  HttpRequest req;
  req.method = "POST";
  req.url = Url(*server, "/slow");
  req.body = &body;
  req.content_length = kBody;
  auto sent =
      std::async(std::launch::async, [&] { return Client().Do(Context::Background(), req); });
  ASSERT_EQ(started.get_future().wait_for(20s), std::future_status::ready);

  // The stream's window fills up, and then no more comes.
  auto buffered = [&] { return server->server->Stats().read_buffer_bytes - idle_bytes; };
  EXPECT_TRUE(WaitUntil([&] { return buffered() >= kWindow - (64 << 10); }, 20s))
      << "buffered " << buffered();
  std::this_thread::sleep_for(300ms);  // time for any excess to arrive
  EXPECT_LE(buffered(), kWindow * 3 / 2 + (32 << 10));
  EXPECT_LT(pulled.load(), 4 * kMiB) << "the client sent far past the window";

  gate.Open();
  auto resp = sent.get();
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status_code, 200) << resp->body;
  Sha256 want;
  for (size_t i = 0; i < kBody / kMiB; ++i) want.Update(chunk);
  EXPECT_EQ(resp->body, want.HexDigest());
  EXPECT_TRUE(WaitUntil([&] {
    return server->server->Stats().read_buffer_bytes <= idle_bytes + (16 << 10);
  })) << "still buffered: "
      << server->server->Stats().read_buffer_bytes;
}

// A request whose body has not come yet holds no handler thread; its
// handler starts with the first body bytes.
TEST_F(H2ServerTest, ARequestWaitingForItsBodyHoldsNoHandler) {
  auto server = Serve(Echo);
  Pipe pipe;
  HttpRequest req;
  req.method = "POST";
  req.url = Url(*server, "/");
  req.body = &pipe.reader();
  req.content_length = 5;
  req.close_body = [&] { pipe.CloseRead(); };
  auto sent =
      std::async(std::launch::async, [&] { return Client().Do(Context::Background(), req); });
  bool waiting = WaitUntil([&] { return server->server->Stats().awaiting_body == 1; }, 20s);
  ServerStats stats = server->server->Stats();
  (void)pipe.Write("hello");
  pipe.CloseWrite();
  EXPECT_TRUE(waiting);
  EXPECT_EQ(stats.handlers, 0u);
  EXPECT_EQ(stats.connections, 1u);
  EXPECT_EQ(stats.idle_connections, 0u);
  auto resp = sent.get();
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->proto, "HTTP/2.0");
  EXPECT_EQ(resp->body, "hello");
  EXPECT_EQ(server->server->Stats().awaiting_body, 0u);
}

// --- limits ---

TEST_F(H2ServerTest, HeadsPastTheLimitAreRefusedAndTheConnectionGoesOn) {
  std::atomic<int> handled{0};
  ServerConfig config;
  config.max_header_bytes = 8 << 10;
  auto server = Serve(
      [&](ResponseWriter& w, Request& r) {
        ++handled;
        (void)w.Write("ok");
      },
      config);
  HttpClient client = Client();
  struct Case {
    size_t header_size;
    int status;
  };
  std::vector<Case> cases = {
      {1 << 10, 200}, {7 << 10, 200}, {9 << 10, 431}, {40 << 10, 431}, {2 << 10, 200}};
  int want_handled = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header_size);
    HttpRequest req;
    req.url = Url(*server, "/");
    req.headers.Set("X-Big", std::string(c.header_size, 'h'));
    auto resp = client.Do(Context::Background(), req);
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->proto, "HTTP/2.0");
    EXPECT_EQ(resp->status_code, c.status);
    if (c.status == 431) {
      EXPECT_EQ(resp->body, "431 Request Header Fields Too Large");
    } else {
      ++want_handled;
    }
  }
  EXPECT_EQ(handled.load(), want_handled);
  EXPECT_EQ(server->server->Stats().header_bytes, 0u);
}

// Body limits work on the stream's reader as on HTTP/1: a declared length
// past the limit fails the first read, an undeclared one fails at the limit;
// the early answer reaches a client still sending.
TEST_F(H2ServerTest, BodyLimitsHoldAndEarlyAnswersReachTheClient) {
  auto server = Serve(MaxBytes(64 << 10, [](ResponseWriter& w, Request& r) {
    Sha256 sha;
    std::vector<char> buf(16 << 10);
    for (;;) {
      auto n = r.body->Read(buf);
      if (!n) return WriteError(w, n.error().message(), 413);
      if (*n == 0) break;
      sha.Update({buf.data(), *n});
    }
    (void)w.Write(sha.HexDigest());
  }));
  HttpClient client = Client();
  struct Case {
    size_t size;
    bool declared;
    int status;
  };
  std::vector<Case> cases = {
      {64 << 10, true, 200},        {64 << 10, false, 200}, {(64 << 10) + 1, true, 413},
      {(64 << 10) + 1, false, 413}, {8 * kMiB, true, 413},  {8 * kMiB, false, 413},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + (c.declared ? " declared" : " undeclared"));
    std::string data(c.size, 'm');
    StringReader body(data);
    HttpRequest req;
    req.method = "PUT";
    req.url = Url(*server, "/");
    req.body = &body;
    req.content_length = c.declared ? static_cast<int64_t>(c.size) : -1;
    auto resp = client.Do(Context::Background(), req);
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->proto, "HTTP/2.0");
    EXPECT_EQ(resp->status_code, c.status);
    EXPECT_EQ(resp->body,
              c.status == 413 ? "http: request body too large\n" : Sha256Hex(data));
  }
}

// A body that keeps coming after the answer is dropped only for a short
// while; then the stream ends and the connection is idle again.
TEST_F(H2ServerTest, ABodyStillComingAfterTheAnswerIsCutOff) {
  std::promise<void> answered;
  auto server = Serve([&](ResponseWriter& w, Request&) {
    WriteError(w, "not wanted", 403);
    answered.set_value();
  });
  Pipe pipe;
  (void)pipe.Write(std::string(1000, 'u'));
  HttpRequest req;
  req.method = "PUT";
  req.url = Url(*server, "/");
  req.body = &pipe.reader();
  req.content_length = kMiB;
  req.close_body = [&] { pipe.CloseRead(); };
  HttpClient client = Client();
  auto sent = std::async(std::launch::async, [&] { return client.Do(Context::Background(), req); });
  bool busy = answered.get_future().wait_for(20s) == std::future_status::ready &&
              server->server->Stats().idle_connections == 0;
  bool idle_again = WaitUntil(
      [&] {
        auto stats = server->server->Stats();
        return stats.connections == 1 && stats.idle_connections == 1;
      },
      20s);
  pipe.CloseWrite(Error("gave up"));
  (void)sent.get();  // whatever the client made of it
  EXPECT_TRUE(busy);
  EXPECT_TRUE(idle_again) << "the stream outlived its answer";
}

TEST_F(H2ServerTest, TimeOutsApplyToStreamsAndIdleConnections) {
  std::promise<std::string> read_result;
  ServerConfig config;
  config.read_timeout = 500ms;
  config.idle_timeout = 300ms;
  auto server = Serve(
      [&](ResponseWriter& w, Request& r) {
        std::vector<char> buf(16 << 10);
        for (;;) {
          auto n = r.body->Read(buf);
          if (!n) {
            read_result.set_value(n.error().message());
            return WriteError(w, "too slow", 408);
          }
          if (*n == 0) break;
        }
        read_result.set_value("whole body");
        (void)w.Write("ok");
      },
      config);
  // A body that stops coming: the handler's read fails, its answer still
  // goes out.
  Pipe pipe;
  (void)pipe.Write("first bytes");
  HttpRequest req;
  req.method = "POST";
  req.url = Url(*server, "/");
  req.body = &pipe.reader();
  req.content_length = 1000;
  req.close_body = [&] { pipe.CloseRead(); };
  auto sent =
      std::async(std::launch::async, [&] { return Client().Do(Context::Background(), req); });
  auto result = read_result.get_future();
  bool timed_out = result.wait_for(20s) == std::future_status::ready;
  // The client reads its answer only once it is done sending.
  (void)pipe.Write(std::string(1000 - 11, 'r'));
  pipe.CloseWrite();
  ASSERT_TRUE(timed_out);
  EXPECT_EQ(result.get(), "i/o timeout");
  auto resp = sent.get();
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status_code, 408);
  EXPECT_EQ(resp->body, "too slow\n");
  // The connection, idle afterwards, is closed.
  EXPECT_TRUE(WaitUntil([&] { return server->server->Stats().connections == 0; }, 20s));
}

// --- stopping ---

TEST_F(H2ServerTest, ShutdownLetsAStreamInFlightFinish) {
  Gate gate;
  std::promise<void> started;
  auto server = Serve([&](ResponseWriter& w, Request&) {
    started.set_value();
    (void)w.Write(gate.Wait() ? "done" : "gate never opened");
  });
  HttpRequest req;
  req.url = Url(*server, "/");
  auto sent =
      std::async(std::launch::async, [&] { return Client().Do(Context::Background(), req); });
  ASSERT_EQ(started.get_future().wait_for(20s), std::future_status::ready);
  auto stopped = std::async(std::launch::async, [&] {
    return server->server->Shutdown(Context::WithTimeout(Context::Background(), 20s));
  });
  // Shutdown waits for the stream.
  EXPECT_EQ(stopped.wait_for(200ms), std::future_status::timeout);
  gate.Open();
  auto s = stopped.get();
  EXPECT_TRUE(s) << s.error().message();
  auto resp = sent.get();
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->proto, "HTTP/2.0");
  EXPECT_EQ(resp->body, "done");
  EXPECT_EQ(server->server->Stats().connections, 0u);
  // No new connections are taken.
  auto late = Client().Do(Context::Background(), req);
  EXPECT_FALSE(late);
}

TEST_F(H2ServerTest, CloseCancelsRunningStreams) {
  std::promise<void> started;
  std::promise<std::string> ended;
  auto server = Serve([&](ResponseWriter& w, Request& r) {
    started.set_value();
    r.context->WaitFor(30s);
    ended.set_value(r.context->Err() ? r.context->Err()->message() : "still running");
  });
  HttpRequest req;
  req.url = Url(*server, "/");
  auto sent =
      std::async(std::launch::async, [&] { return Client().Do(Context::Background(), req); });
  ASSERT_EQ(started.get_future().wait_for(20s), std::future_status::ready);
  server->server.reset();  // closes, cancels the stream and waits for its handler
  auto f = ended.get_future();
  ASSERT_EQ(f.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(f.get(), "context canceled");
  auto resp = sent.get();
  EXPECT_TRUE(!resp || resp->body_error);
}

}  // namespace
}  // namespace platform::http
