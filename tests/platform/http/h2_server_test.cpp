// HTTP/2 on the server's TLS listeners, through real clients: libcurl behind
// HttpClient, and the curl program where several streams must share one
// connection.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "platform/base/crypto.h"
#include "platform/base/io.h"
#include "platform/http/client.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "testing/certs.h"
#include "testing/local_server.h"
#include "testing/testing.h"

namespace platform::http {
namespace {

using namespace std::chrono_literals;
using testing_util::LocalServer;
using testing_util::WaitUntil;

constexpr size_t kMiB = 1 << 20;

class H2ServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing_util::TempDir;
    auto certs = testing_util::MakeTestCertificates(*dir_);
    if (certs) certs_ = new testing_util::TestCertificates(*certs);
  }
  static void TearDownTestSuite() {
    delete certs_;
    delete dir_;
    certs_ = nullptr;
    dir_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(certs_, nullptr) << "the test certificates were not made"; }

  static std::unique_ptr<LocalServer> Serve(Handler handler, ServerConfig config = {}) {
    config.tls_cert_file = certs_->cert_file;
    config.tls_key_file = certs_->key_file;
    return std::make_unique<LocalServer>(std::move(handler), std::move(config));
  }
  static std::string Url(const LocalServer& s, std::string_view path) {
    return "https://" + s.addr() + std::string(path);
  }
  static HttpClient Client(bool http2 = true) {
    HttpClientOptions options = DefaultTransport();
    options.proxy.mode = net::ProxyMode::kNone;
    options.ca_file = certs_->ca_file;
    options.http2 = http2;
    options.timeout = 60s;
    return HttpClient(options);
  }
  // Runs the curl program with the test CA and args; out holds what it
  // wrote to standard output, err its messages.
  static testing_util::CommandResult Curl(const std::string& args) {
    std::string err_file = dir_->Join("curl.err");
    auto r = testing_util::RunShell("curl -sS --max-time 30 --cacert " + certs_->ca_file + " " +
                                    args + " 2>" + err_file);
    r.err = testing_util::ReadAll(err_file);
    return r;
  }

  static inline testing_util::TempDir* dir_ = nullptr;
  static inline testing_util::TestCertificates* certs_ = nullptr;
};

// Streams the body back as it reads it, and tells in headers how the request
// looked to the handler.
void Echo(ResponseWriter& w, Request& r) {
  w.headers().Set("X-Proto", r.proto);
  w.headers().Set("X-Tls", r.tls ? "yes" : "no");
  w.headers().Set("X-Length", r.content_length ? std::to_string(*r.content_length) : "none");
  w.headers().Set("X-Host", r.host);
  w.headers().Set("X-Remote", r.remote_addr);
  std::vector<char> buf(40000);  // not a multiple of any frame size
  for (;;) {
    auto n = r.body->Read(buf);
    if (!n) {
      WriteError(w, n.error().message(), 400);
      return;
    }
    if (*n == 0) return;
    if (!w.Write({buf.data(), *n})) return;
  }
}

// Lets handlers wait for a signal from the test, with a bound.
class Gate {
 public:
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool Wait(std::chrono::seconds limit = 20s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// --- requests and answers ---

TEST_F(H2ServerTest, BodiesOfEverySizeStreamBothWays) {
  auto server = Serve(Echo);
  HttpClient client = Client();
  struct Case {
    size_t size;
    bool declared;
    bool expect_continue;
  };
  std::vector<Case> cases = {
      {0, true, false},          {1, true, false},          {1, false, false},
      {32 << 10, true, false},   {(32 << 10) + 1, true, false},
      {6 * kMiB, true, false},   {6 * kMiB + 7, false, false}, {300 << 10, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + (c.declared ? " declared" : " undeclared") +
                 (c.expect_continue ? " with Expect" : ""));
    std::string data = testing_util::RandomBytes(c.size, static_cast<uint32_t>(c.size));
    StringReader body(data);
    HttpRequest req;
    req.method = "POST";
    req.url = Url(*server, "/echo");
    req.body = &body;
    req.content_length = c.declared ? static_cast<int64_t>(c.size) : -1;
    if (c.expect_continue) req.headers.Set("Expect", "100-continue");
    req.max_response_body = 8 * kMiB;
    auto resp = client.Do(Context::Background(), req);
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_FALSE(resp->body_error) << resp->body_error->message();
    EXPECT_EQ(resp->status_code, 200) << resp->body.substr(0, 200);
    EXPECT_EQ(resp->proto, "HTTP/2.0");
    EXPECT_EQ(resp->headers.Get("X-Proto"), "HTTP/2.0");
    EXPECT_EQ(resp->headers.Get("X-Tls"), "yes");
    EXPECT_EQ(resp->headers.Get("X-Host"), server->addr());
    EXPECT_EQ(resp->headers.Get("X-Length"), c.declared ? std::to_string(c.size) : "none");
    EXPECT_TRUE(resp->headers.Get("X-Remote").starts_with("127.0.0.1:"));
    EXPECT_EQ(resp->body.size(), data.size());
    EXPECT_EQ(Sha256Hex(resp->body), Sha256Hex(data));
    // An answer written whole within the small buffer carries its length.
    EXPECT_EQ(resp->headers.Get("Content-Length"),
              c.size <= (32 << 10) ? std::to_string(c.size) : "");
  }
}

TEST_F(H2ServerTest, AnswerFramingFollowsTheHandler) {
  Router router;
  ASSERT_TRUE(router.Handle("GET /small", [](ResponseWriter& w, Request&) {
    (void)w.Write(std::string(100, 's'));
  }));
  ASSERT_TRUE(router.Handle("GET /declared", [](ResponseWriter& w, Request&) {
    w.headers().Set("Content-Length", std::to_string(3 * kMiB));
    std::string piece(64 << 10, 'd');
    for (size_t i = 0; i < 3 * kMiB / piece.size(); ++i) {
      if (!w.Write(piece)) return;
    }
    EXPECT_FALSE(w.Write("x"));  // past the declared length
  }));
  ASSERT_TRUE(router.Handle("GET /cut-short", [](ResponseWriter& w, Request&) {
    w.headers().Set("Content-Length", "100000");
    (void)w.Write(std::string(50000, 'c'));
    (void)w.Flush();
  }));
  ASSERT_TRUE(router.Handle("GET /empty", [](ResponseWriter& w, Request&) {
    w.headers().Set("Content-Length", "5");
    w.WriteHeader(204);
    EXPECT_FALSE(w.Write("body"));
  }));
  ASSERT_TRUE(router.Handle("GET /fields", [](ResponseWriter& w, Request&) {
    w.headers().Set("Connection", "close");
    w.headers().Set("Transfer-Encoding", "chunked");
    w.headers().Add("X-Multi", "one");
    w.headers().Add("X-Multi", "two");
    w.headers().Set("X-Folded", "a\r\nb ");
    w.WriteHeader(201);
    (void)w.Flush();  // the head goes out before the body
    (void)w.Write("made");
  }));
  auto server = Serve(router);
  HttpClient client = Client();
  struct Case {
    std::string method, path;
    int status;
    size_t body_size;
    std::string content_length;
    bool broken;  // the answer must not look complete
  };
  std::vector<Case> cases = {
      {"GET", "/small", 200, 100, "100", false},
      {"HEAD", "/small", 200, 0, "100", false},
      {"GET", "/declared", 200, 3 * kMiB, std::to_string(3 * kMiB), false},
      {"HEAD", "/declared", 200, 0, std::to_string(3 * kMiB), false},
      {"GET", "/cut-short", 200, 50000, "100000", true},
      {"GET", "/empty", 204, 0, "", false},
      {"GET", "/fields", 201, 4, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    HttpRequest req;
    req.method = c.method;
    req.url = Url(*server, c.path);
    req.max_response_body = 8 * kMiB;
    auto resp = client.Do(Context::Background(), req);
    if (c.broken) {
      EXPECT_TRUE(!resp || resp->body_error) << "a cut-short answer looked complete";
      continue;
    }
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_FALSE(resp->body_error) << resp->body_error->message();
    EXPECT_EQ(resp->proto, "HTTP/2.0");
    EXPECT_EQ(resp->status_code, c.status);
    EXPECT_EQ(resp->body.size(), c.body_size);
    EXPECT_EQ(resp->headers.Get("Content-Length"), c.content_length);
    EXPECT_FALSE(resp->headers.Get("Date").empty());
  }
  HttpRequest fields;
  fields.url = Url(*server, "/fields");
  auto resp = client.Do(Context::Background(), fields);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->body, "made");
  EXPECT_EQ(resp->headers.Values("X-Multi"), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(resp->headers.Get("X-Folded"), "a  b");
  EXPECT_FALSE(resp->headers.Has("Connection"));
  EXPECT_FALSE(resp->headers.Has("Transfer-Encoding"));
}

// --- streams ---

TEST_F(H2ServerTest, SeveralStreamsRunAtOnceOnOneConnection) {
  constexpr int kStreams = 6;
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
  bool all_met = false;
  std::set<std::string> remotes;
  auto server = Serve([&](ResponseWriter& w, Request& r) {
    std::unique_lock lock(mu);
    remotes.insert(r.remote_addr);
    ++running;
    cv.notify_all();
    // Each answer waits until every stream has a handler running.
    bool met = cv.wait_for(lock, 20s, [&] { return running == kStreams || all_met; });
    all_met = all_met || met;
    lock.unlock();
    (void)w.Write(met ? "met\n" : "alone\n");
  });
  std::string urls;
  for (int i = 0; i < kStreams; ++i) urls += " " + Url(*server, "/s" + std::to_string(i));
  auto r = Curl("--http2 -Z --parallel-max " + std::to_string(kStreams) + urls);
  ASSERT_EQ(r.status, 0) << r.err;
  std::string expected;
  for (int i = 0; i < kStreams; ++i) expected += "met\n";
  EXPECT_EQ(r.out, expected);
  std::lock_guard lock(mu);
  EXPECT_EQ(remotes.size(), 1u) << "the streams came on more than one connection";
}

TEST_F(H2ServerTest, StreamsBeyondTheHandlerLimitWaitTheirTurn) {
  std::mutex mu;
  int running = 0, most = 0;
  ServerConfig config;
  config.max_handlers = 2;
  auto server = Serve(
      [&](ResponseWriter& w, Request&) {
        {
          std::lock_guard lock(mu);
          most = std::max(most, ++running);
        }
        std::this_thread::sleep_for(50ms);  // a chance for the streams to overlap
        {
          std::lock_guard lock(mu);
          --running;
        }
        (void)w.Write("ok\n");
      },
      config);
  std::string urls;
  for (int i = 0; i < 8; ++i) urls += " " + Url(*server, "/s" + std::to_string(i));
  auto r = Curl("--http2 -Z --parallel-max 8" + urls);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 8) << r.out;
  std::lock_guard lock(mu);
  EXPECT_LE(most, 2);
}

// A client that gives up on a stream, with part of its body sent or all of
// it, ends the handler's context; a handler still reading sees the body end
// early.
TEST_F(H2ServerTest, AClientThatCancelsAStreamCancelsTheHandler) {
  struct Case {
    std::string name;
    int64_t declared;
    bool body_complete;
    std::string read_outcome;
  };
  std::vector<Case> cases = {
      {"mid-body", 8 * kMiB, false, "unexpected EOF"},
      {"awaiting the answer", kMiB, true, "clean end"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::promise<void> got_bytes;
    std::promise<std::string> read_outcome;
    std::promise<bool> ctx_ended;
    auto server = Serve([&](ResponseWriter& w, Request& r) {
      std::vector<char> buf(64 << 10);
      size_t total = 0;
      for (;;) {
        auto n = r.body->Read(buf);
        if (!n || *n == 0) {
          read_outcome.set_value(n ? "clean end" : n.error().message());
          break;
        }
        total += *n;
        if (total == kMiB) got_bytes.set_value();
      }
      ctx_ended.set_value(r.context->WaitFor(10s));
    });
    Pipe pipe;
    std::thread writer([&] {
      (void)pipe.Write(std::string(kMiB, 'p'));
      if (c.body_complete) pipe.CloseWrite();  // else the body hangs
    });
    auto ctx = Context::WithCancel(Context::Background());
    HttpRequest req;
    req.method = "PUT";
    req.url = Url(*server, "/upload");
    req.body = &pipe.reader();
    req.content_length = c.declared;
    req.close_body = [&] { pipe.CloseRead(); };
    HttpClient client = Client();  // its pool outlives the exchange
    auto sent = std::async(std::launch::async, [&] { return client.Do(ctx, req); });
    ASSERT_EQ(got_bytes.get_future().wait_for(20s), std::future_status::ready);
    ctx->Cancel();
    auto resp = sent.get();
    writer.join();
    ASSERT_FALSE(resp);
    EXPECT_EQ(resp.error().message(), "context canceled");
    auto outcome = read_outcome.get_future();
    ASSERT_EQ(outcome.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(outcome.get(), c.read_outcome);
    auto ended = ctx_ended.get_future();
    ASSERT_EQ(ended.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(ended.get()) << "the handler's context outlived the stream";
  }
}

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
  auto sent = std::async(std::launch::async, [&] { return Client().Do(Context::Background(), req); });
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
  EXPECT_TRUE(WaitUntil([&] { return server->server->Stats().read_buffer_bytes <= idle_bytes + (16 << 10); }))
      << "still buffered: " << server->server->Stats().read_buffer_bytes;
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
  auto sent = std::async(std::launch::async, [&] { return Client().Do(Context::Background(), req); });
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
  std::vector<Case> cases = {{1 << 10, 200}, {7 << 10, 200}, {9 << 10, 431}, {40 << 10, 431},
                             {2 << 10, 200}};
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
  auto sent = std::async(std::launch::async, [&] { return Client().Do(Context::Background(), req); });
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

// --- both versions on one port ---

TEST_F(H2ServerTest, ClientsThatDoNotOfferH2GetHttp1OnTheSamePort) {
  auto server = Serve(Echo);
  for (bool http2 : {false, true}) {
    SCOPED_TRACE(http2);
    HttpRequest req;
    req.method = "POST";
    req.url = Url(*server, "/");
    req.body_bytes = std::string(100000, 'b');
    auto resp = Client(http2).Do(Context::Background(), req);
    ASSERT_TRUE(resp) << resp.error().message();
    std::string proto = http2 ? "HTTP/2.0" : "HTTP/1.1";
    EXPECT_EQ(resp->proto, proto);
    EXPECT_EQ(resp->headers.Get("X-Proto"), proto);
    EXPECT_EQ(resp->body, *req.body_bytes);
  }
  // Without ALPN at all.
  auto r = Curl("--no-alpn -o /dev/null -w '%{http_version}' " + Url(*server, "/"));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "1.1");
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
  auto sent = std::async(std::launch::async, [&] { return Client().Do(Context::Background(), req); });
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
  auto sent = std::async(std::launch::async, [&] { return Client().Do(Context::Background(), req); });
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
