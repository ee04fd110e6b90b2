/*
 * Exercises the HTTP router and server. The router table is checked by calling the router directly
 * with a RecordingWriter. Every other test starts a real server, through LocalServer or Server,
 * and drives it with raw sockets, or with curl and openssl run through RunShell. Body tests use
 * the Digest handler: it hashes each upload and stores what it saw in a shared BodyLog, which the
 * test reads after the response arrives. Other tests cover time-outs, peers that hang up, shutdown
 * order, listen errors and TLS.
 */
#include "platform/http/server.h"

#include <atomic>
#include <cstdio>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "platform/base/crypto.h"
#include "platform/os/file.h"
#include "platform/base/io.h"
#include "platform/http/router.h"
#include "testing/local_server.h"
#include "testing/net.h"
#include "testing/recording_writer.h"
#include "testing/testing.h"

namespace platform::http {
namespace {

using testing_util::BodyOf;
using testing_util::RawConn;
using testing_util::RunShell;
using testing_util::Text;
using TestServer = testing_util::LocalServer;

using namespace std::chrono_literals;

// --- routing ---

TEST(RouterTest, Table) {
  Router router;
  // Builds a handler that writes its own name, then each captured path value as key=value. The
  // body therefore shows which pattern matched and what it captured.
  auto echo = [](std::string name) {
    return [name](ResponseWriter& w, Request& r) {
      std::string out = name;
      for (const auto& [k, v] : r.path_values) out += " " + k + "=" + v;
      (void)w.Write(out);
    };
  };
  ASSERT_TRUE(router.Handle("GET /health", echo("health")));
  ASSERT_TRUE(router.Handle("PUT /v1/upload-parts/{token}", echo("part")));
  ASSERT_TRUE(router.Handle("POST /edge/agents/{rest...}", echo("agents")));
  // Registered after the {rest...} pattern, yet the table expects this exact path to win over the
  // wildcard for "/edge/agents/special".
  ASSERT_TRUE(router.Handle("POST /edge/agents/special", echo("special")));
  // No method and a trailing slash: the table shows DELETE /files/a/b matching it, so it takes any
  // method and any path below it.
  ASSERT_TRUE(router.Handle("/files/", echo("files")));
  // Registering an existing pattern again is refused.
  EXPECT_FALSE(router.Handle("GET /health", echo("again")));
  // A {x...} wildcard is accepted only as the last segment.
  EXPECT_FALSE(router.Handle("GET /a/{x...}/b", echo("bad")));
  EXPECT_FALSE(router.Handle("GET no-slash", echo("bad")));

  struct Case {
    std::string method, target;
    int status;
    std::string body, allow, location;
  };
  // The Allow header lists the methods registered for the path, and HEAD counts as GET. An escaped
  // %2F stays inside one {token} value as "a/b". Paths with ".." or "//" get a 301 to the cleaned
  // path, and the query string is kept.
  std::vector<Case> cases = {
      {"GET", "/health", 200, "health", "", ""},
      {"HEAD", "/health", 200, "health", "", ""},
      {"POST", "/health", 405, "Method Not Allowed\n", "GET, HEAD", ""},
      {"GET", "/healthz", 404, "404 page not found\n", "", ""},
      {"GET", "/", 404, "404 page not found\n", "", ""},
      {"PUT", "/v1/upload-parts/tok-1", 200, "part token=tok-1", "", ""},
      {"PUT", "/v1/upload-parts/a%2Fb", 200, "part token=a/b", "", ""},
      {"PUT", "/v1/upload-parts/", 404, "404 page not found\n", "", ""},
      {"PUT", "/v1/upload-parts/a/b", 404, "404 page not found\n", "", ""},
      {"GET", "/v1/upload-parts/x", 405, "Method Not Allowed\n", "PUT", ""},
      {"POST", "/edge/agents/attach", 200, "agents rest=attach", "", ""},
      {"POST", "/edge/agents/tasks/x/ack", 200, "agents rest=tasks/x/ack", "", ""},
      {"POST", "/edge/agents/", 200, "agents rest=", "", ""},
      {"POST", "/edge/agents", 404, "404 page not found\n", "", ""},
      {"POST", "/edge/agents/special", 200, "special", "", ""},
      {"DELETE", "/edge/agents/x", 405, "Method Not Allowed\n", "POST", ""},
      {"DELETE", "/files/a/b", 200, "files", "", ""},
      {"POST", "/edge/agents/a/../../../health", 301, "", "", "/health"},
      {"GET", "//health?x=1", 301, "", "", "/health?x=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Request r;
    r.method = c.method;
    // Builds the Request in memory, so routing is tested with no socket.
    ASSERT_TRUE(SetTarget(r, c.target));
    testing_util::RecordingWriter w;
    router(w, r);
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(w.body(), c.body);
    EXPECT_EQ(w.headers().Get("Allow"), c.allow);
    EXPECT_EQ(w.headers().Get("Location"), c.location);
    // Only the router's own 404 and 405 replies are required to be plain text.
    if (c.status == 404 || c.status == 405) {
      EXPECT_EQ(w.headers().Get("Content-Type"), "text/plain; charset=utf-8");
    }
  }
}

TEST(HttpServerTest, HeadGetsHeadersOnlyAndKeepAliveServesPipelinedRequests) {
  Router router;
  ASSERT_TRUE(router.Handle("GET /health", Text("{\"ok\":true}\n")));
  TestServer ts(router);
  RawConn c(ts.port());
  ASSERT_TRUE(c.connected());
  // Four requests in one send. Each response must come back in order, and the POST body "abc" must
  // be consumed so that the last GET parses.
  c.Send(
      "HEAD /health HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /health HTTP/1.1\r\nHost: x\r\n\r\n"
      "POST /health HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"
      "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  // head=true stops ReadResponse from waiting for the 12 body bytes that Content-Length announces.
  // The body "{\"ok\":true}\n" is 12 bytes, and a HEAD reply carries none of them.
  std::string head = c.ReadResponse(/*head=*/true);
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
  EXPECT_NE(head.find("Content-Length: 12\r\n"), std::string::npos) << head;
  EXPECT_EQ(BodyOf(head), "");
  std::string get = c.ReadResponse();
  EXPECT_TRUE(get.starts_with("HTTP/1.1 200 OK\r\n")) << get;
  EXPECT_EQ(BodyOf(get), "{\"ok\":true}\n");
  std::string post = c.ReadResponse();
  EXPECT_TRUE(post.starts_with("HTTP/1.1 405 Method Not Allowed\r\n")) << post;
  EXPECT_NE(post.find("Allow: GET, HEAD\r\n"), std::string::npos) << post;
  std::string last = c.ReadResponse();
  // The request's Connection: close is echoed, and then the server closes the socket.
  EXPECT_NE(last.find("Connection: close\r\n"), std::string::npos) << last;
  EXPECT_TRUE(c.ClosedWithin(5s));
}

// --- bodies ---

struct BodySeen {
  // Left as nullopt for chunked bodies, which declare no length.
  std::optional<int64_t> content_length;
  int64_t bytes = 0;
  std::string sha256;
  std::string error;
};

// What the last request's handler saw; handlers and the test share it.
class BodyLog {
 public:
  // The handler runs on a server thread while the test reads, so both sides take the mutex.
  void Set(BodySeen seen) {
    std::lock_guard lock(mu_);
    last_ = std::move(seen);
  }
  BodySeen Get() {
    std::lock_guard lock(mu_);
    return last_;
  }

 private:
  std::mutex mu_;
  BodySeen last_;
};

// Reads the whole body through a hash and answers what it saw.
Handler Digest(std::shared_ptr<BodyLog> log) {
  // Reads 1 MiB at a time until Read returns 0. A read error is logged and answered as a 400 that
  // carries its message, which is how the tests see "i/o timeout" and "http: request body too
  // large".
  return [log](ResponseWriter& w, Request& r) {
    BodySeen seen;
    seen.content_length = r.content_length;
    Sha256 hash;
    std::vector<char> buf(1 << 20);
    for (;;) {
      auto n = r.body->Read(buf);
      if (!n) {
        seen.error = n.error().message();
        log->Set(seen);
        WriteError(w, n.error().message(), 400);
        return;
      }
      if (*n == 0) break;
      hash.Update(std::string_view(buf.data(), *n));
      seen.bytes += static_cast<int64_t>(*n);
    }
    // Logged only after the whole body is read, so a test that reads the log after the response
    // sees the full count.
    seen.sha256 = hash.HexDigest();
    log->Set(seen);
    (void)w.Write(seen.sha256);
  };
}

// Writes size bytes of a fixed byte pattern in 1 MiB pieces; the last piece is shorter when size
// is not a multiple of 1 MiB.
std::string MakeFile(const testing_util::TempDir& dir, const std::string& name, size_t size) {
  std::string path = dir.Join(name);
  auto f = os::File::Create(path);
  std::string block(1 << 20, '\0');
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
  size_t left = size;
  while (left > 0) {
    size_t n = std::min(left, block.size());
    block[0] = static_cast<char>(left & 0xff);  // no two blocks alike
    EXPECT_TRUE(f->Write(std::string_view(block.data(), n)));
    left -= n;
  }
  return path;
}

// Hashes the file locally for comparison with the digest the server sends back.
std::string FileDigest(const std::string& path) {
  auto data = os::ReadFile(path);
  return Sha256Hex(*data);
}

TEST(HttpServerTest, StreamsLargeAndChunkedBodies) {
  testing_util::TempDir dir;
  std::string big = MakeFile(dir, "big", 64 << 20);
  std::string small = MakeFile(dir, "small", 3 << 20);
  auto log = std::make_shared<BodyLog>();
  TestServer ts(Digest(log));

  // Declared length (curl also sends Expect: 100-continue for this size).
  auto r = RunShell("curl -sS --max-time 60 -T " + big + " " + ts.url("/upload"));
  // curl -T uploads the file as a PUT with a declared length of 67108864 bytes (64 MiB).
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, FileDigest(big));
  EXPECT_EQ(log->Get().content_length, int64_t{64} << 20);
  EXPECT_EQ(log->Get().bytes, int64_t{64} << 20);

  r = RunShell("curl -sS --max-time 60 -H 'Transfer-Encoding: chunked' --data-binary @" + small +
          " " + ts.url("/upload"));
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, FileDigest(small));
  // A chunked upload has no Content-Length, so the handler sees nullopt.
  EXPECT_EQ(log->Get().content_length, std::nullopt);
  EXPECT_EQ(log->Get().bytes, int64_t{3} << 20);
}

// A server closed while small chunks trickle in: a read that completed just
// before the close must not land in the buffer the close gave back. The race
// is narrow, so several rounds give it its chance (the sanitizer build sees
// the stray bytes).
TEST(HttpServerTest, CloseWhileAChunkedBodyArrives) {
  // The chunk-size line is hex: 0x64 is 100, matching the 100 'c' bytes that follow.
  const std::string chunk = "64\r\n" + std::string(100, 'c') + "\r\n";
  for (int round = 0; round < 20; ++round) {
    std::promise<void> reading;
    std::atomic<bool> signalled = false;
    // The handler reads until an error or end of body, and it signals only once that a read
    // returned data.
    auto ts = std::make_unique<TestServer>([&](ResponseWriter&, Request& r) {
      std::vector<char> buf(64 << 10);
      for (;;) {
        auto n = r.body->Read(buf);
        if (!n || *n == 0) return;
        // exchange makes sure set_value runs once; a second call on the same promise would throw.
        if (!signalled.exchange(true)) reading.set_value();
      }
    });
    RawConn c(ts->port());
    std::atomic<bool> stop = false;
    std::thread sender([&] {
      c.Send("PUT /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
      while (!stop) c.Send(chunk);
    });
    ASSERT_EQ(reading.get_future().wait_for(10s), std::future_status::ready);
    // Sleeps 0 to 4 ms, so the close lands at a different point in the chunk flow from round to
    // round.
    std::this_thread::sleep_for(std::chrono::milliseconds(round % 5));
    ts.reset();  // closes the connection under the handler's reads
    // The sender keeps writing until the server is gone, so chunks are still arriving at the
    // close.
    stop = true;
    sender.join();
  }
}

// A handler that refuses a large upload without reading it: the sender must
// get the answer, not a reset from the unread bytes at close.
TEST(HttpServerTest, EarlyAnswerToALargeUploadReachesTheSender) {
  // 32 MiB: far more than the handler, which never reads the body, will consume.
  testing_util::TempDir dir;
  std::string big = MakeFile(dir, "big", 32 << 20);
  TestServer ts([](ResponseWriter& w, Request&) {
    w.headers().Set("Content-Type", "application/json");
    w.WriteHeader(401);
    (void)w.Write("{\"error\":\"invalid agent credential\"}\n");
  });
  for (int i = 0; i < 3; ++i) {
    // -w prints only the status code and -o drops the body, so r.out is just "401".
    auto r = RunShell("curl -sS --max-time 60 -o /dev/null -w '%{http_code}' -H "
                "'Transfer-Encoding: chunked' --data-binary @" + big + " " + ts.url("/upload"));
    EXPECT_EQ(r.out, "401") << "attempt " << i;
  }
}

TEST(HttpServerTest, BodyLimit) {
  auto log = std::make_shared<BodyLog>();
  // MaxBytes caps the body at 1000 bytes before Digest reads it.
  TestServer ts(MaxBytes(1000, Digest(log)));
  struct Case {
    std::string name;
    std::string request;
    std::string want_status;
  };
  std::string at_limit(1000, 'a'), over(1001, 'a');
  // Exactly 1000 bytes passes and 1001 fails. In the chunked case the size 3e9 is hex for 3*256 +
  // 14*16 + 9 = 1001.
  std::vector<Case> cases = {
      {"declared at the limit",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n" + at_limit, "200"},
      {"declared over the limit",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1001\r\n\r\n" + over, "400"},
      {"chunked over the limit",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3e9\r\n" + over +
           "\r\n0\r\n\r\n",
       "400"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the log so an error from an earlier case can't satisfy this one.
    log->Set({});
    RawConn conn(ts.port());
    conn.Send(c.request);
    std::string resp = conn.ReadResponse();
    EXPECT_TRUE(resp.starts_with("HTTP/1.1 " + c.want_status)) << resp;
    if (c.want_status == "400") {
      EXPECT_EQ(BodyOf(resp), "http: request body too large\n");
      // The limit reaches the handler as a read error, not as a rejection before the handler runs.
      EXPECT_EQ(log->Get().error, "http: request body too large");
    }
  }
}

TEST(HttpServerTest, MalformedRequestsGet400AndAClose) {
  TestServer ts(Text("ok"));
  // 18446744073709551615 is 2^64 - 1, above the int64 range. Each case must end in a 400 with the
  // connection closed, since ReadUntilClose waits for the close.
  std::vector<std::pair<std::string, std::string>> cases = {
      {"no Host on HTTP/1.1", "GET / HTTP/1.1\r\n\r\n"},
      {"length and chunked",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3\r\nabc\r\n0\r\n\r\n"},
      {"two lengths", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\n"},
      {"length past int64", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 18446744073709551615\r\n\r\n"},
      {"bad request line", "GET\r\n\r\n"},
      {"bad escape in path", "GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n"},
  };
  for (const auto& [name, request] : cases) {
    SCOPED_TRACE(name);
    RawConn c(ts.port());
    c.Send(request);
    std::string resp = c.ReadUntilClose();
    EXPECT_TRUE(resp.starts_with("HTTP/1.1 400 Bad Request\r\n")) << resp;
    EXPECT_NE(resp.find("Connection: close\r\n"), std::string::npos) << resp;
  }
}

TEST(HttpServerTest, EmptyHostListensOnEveryInterface) {
  ServerConfig config;
  // An empty host with port 0: the system picks the port, and Port() stays 0 until Start binds.
  config.addr = ":0";
  config.handler = Text("ok");
  Server server(config);
  EXPECT_EQ(server.Port(), 0);
  ASSERT_TRUE(server.Start());
  int port = server.Port();
  ASSERT_NE(port, 0);
  EXPECT_TRUE(server.Addr().ends_with(":" + std::to_string(port))) << server.Addr();
  RawConn c(port);
  c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(BodyOf(c.ReadResponse()), "ok");
}

// --- time-outs and peers that leave ---

TEST(HttpServerTest, HeaderTimeoutDropsSilentAndSlowClients) {
  ServerConfig config;
  // A client with no complete head within 200 ms is dropped, whether it sent nothing or only part
  // of a head.
  config.read_header_timeout = 200ms;
  TestServer ts(Text("ok"), config);
  RawConn silent(ts.port());
  RawConn partial(ts.port());
  partial.Send("GET / HTTP/1.1\r\nHost: x\r\n");
  EXPECT_TRUE(silent.ClosedWithin(5s));
  EXPECT_TRUE(partial.ClosedWithin(5s));
  // A prompt client is served on the same server.
  RawConn prompt(ts.port());
  prompt.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(BodyOf(prompt.ReadResponse()), "ok");
}

TEST(HttpServerTest, ReadAndIdleTimeouts) {
  ServerConfig config;
  // The first request declares 100 body bytes and sends 3, so the handler's read times out after
  // 300 ms. The second finishes, and its kept-alive connection is closed after 200 ms idle.
  config.read_timeout = 300ms;
  config.idle_timeout = 200ms;
  auto log = std::make_shared<BodyLog>();
  TestServer ts(Digest(log), config);
  // A body that stops coming fails the handler's read with a time-out.
  RawConn slow(ts.port());
  slow.Send("PUT / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nabc");
  std::string resp = slow.ReadResponse();
  EXPECT_TRUE(resp.starts_with("HTTP/1.1 400")) << resp;
  EXPECT_EQ(BodyOf(resp), "i/o timeout\n");
  // A kept-alive connection is closed after its idle time.
  RawConn idle(ts.port());
  idle.Send("PUT / HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nhi");
  EXPECT_EQ(BodyOf(idle.ReadResponse()), Sha256Hex("hi"));
  EXPECT_TRUE(idle.ClosedWithin(5s));
}

TEST(HttpServerTest, PeerLeavingCancelsTheRequest) {
  struct Seen {
    std::string read_error;
    bool ctx_done = false;
  };
  std::promise<Seen> mid_body, after_body;
  // The call count tells the first connection's handler from the second's.
  std::atomic<int> calls = 0;
  TestServer ts([&](ResponseWriter& w, Request& r) {
    Seen seen;
    if (calls++ == 0) {
      // Hung up in the middle of the body.
      auto all = ReadAll(*r.body);
      if (!all) seen.read_error = all.error().message();
      seen.ctx_done = r.context->WaitFor(5s);
      mid_body.set_value(seen);
      return;
    }
    // Hung up after the whole request, while the handler works.
    seen.ctx_done = r.context->WaitFor(5s);
    after_body.set_value(seen);
  });
  {
    RawConn c(ts.port());
    // Declares 1,000,000 body bytes but sends 5000. Leaving the block destroys c and closes the
    // socket mid-body.
    c.Send("PUT /x HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n" +
           std::string(5000, 'z'));
    std::this_thread::sleep_for(50ms);
  }
  auto first = mid_body.get_future();
  ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
  Seen s1 = first.get();
  // ReadAll fails with "unexpected EOF", and the request's context is cancelled too.
  EXPECT_EQ(s1.read_error, "unexpected EOF");
  EXPECT_TRUE(s1.ctx_done);
  {
    RawConn c(ts.port());
    c.Send("GET /y HTTP/1.1\r\nHost: x\r\n\r\n");
    std::this_thread::sleep_for(50ms);
  }
  auto second = after_body.get_future();
  ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(second.get().ctx_done);
}

// --- shutdown ---

TEST(HttpServerTest, ShutdownLetsRunningRequestsFinish) {
  // Set when the handler starts, so Shutdown is called only once a request is running.
  std::promise<void> started;
  TestServer ts([&](ResponseWriter& w, Request& r) {
    started.set_value();
    std::this_thread::sleep_for(300ms);
    (void)w.Write("done");
  });
  // Connected but never sends, so it counts as idle and Shutdown closes it.
  RawConn idle(ts.port());
  RawConn busy(ts.port());
  busy.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_EQ(started.get_future().wait_for(10s), std::future_status::ready);
  // The 5 s deadline is well above the handler's 300 ms, so Shutdown should wait for it and
  // succeed.
  auto s = ts.server->Shutdown(Context::WithTimeout(Context::Background(), 5s));
  EXPECT_TRUE(s) << s.error().message();
  std::string resp = busy.ReadResponse();
  EXPECT_EQ(BodyOf(resp), "done");
  // The response that was in flight during shutdown tells the client the connection will close.
  EXPECT_NE(resp.find("Connection: close\r\n"), std::string::npos) << resp;
  EXPECT_TRUE(idle.ClosedWithin(5s));
  // No new connections are taken.
  RawConn late(ts.port());
  // Once shut down, the server accepts no new connections.
  EXPECT_FALSE(late.connected());
}

TEST(HttpServerTest, ShutdownPastItsDeadlineReportsItAndCloseCancels) {
  std::promise<void> started;
  std::promise<std::string> ended;
  TestServer ts([&](ResponseWriter& w, Request& r) {
    started.set_value();
    // Waits up to 30 s for cancellation, far past the 200 ms Shutdown deadline below.
    r.context->WaitFor(30s);
    ended.set_value(r.context->Err() ? r.context->Err()->message() : "still running");
  });
  RawConn c(ts.port());
  c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_EQ(started.get_future().wait_for(10s), std::future_status::ready);
  auto s = ts.server->Shutdown(Context::WithTimeout(Context::Background(), 200ms));
  ASSERT_FALSE(s);
  // Shutdown gives up at its deadline but leaves the handler running.
  EXPECT_EQ(s.error().message(), "context deadline exceeded");
  EXPECT_TRUE(s.error().Is(ErrorKind::kDeadlineExceeded));
  ts.server.reset();  // closes, cancels the request and waits for its handler
  auto f = ended.get_future();
  // wait_for(0s): the handler must have finished before the reset returned.
  ASSERT_EQ(f.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(f.get(), "context canceled");
}

TEST(HttpServerTest, ServeReturnsServerClosedAfterShutdown) {
  ServerConfig config;
  config.addr = "127.0.0.1:0";
  config.handler = Text("ok");
  Server server(config);
  std::promise<Status> served;
  // Serve blocks, so it runs on its own thread; a non-zero Port() marks it as listening.
  std::thread t([&] { served.set_value(server.Serve()); });
  bool listening = testing_util::WaitUntil([&] { return server.Port() != 0; });
  EXPECT_TRUE(server.Shutdown(Context::WithTimeout(Context::Background(), 5s)));
  auto done = served.get_future();
  bool returned = done.wait_for(10s) == std::future_status::ready;
  // The join must not hang, and the asserts come after it: leaving the test with a joinable
  // std::thread would call std::terminate.
  if (!returned) server.Close();  // so that the thread ends
  t.join();
  ASSERT_TRUE(listening);
  ASSERT_TRUE(returned);
  auto s = done.get();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "http: server closed");
}

// --- listening ---

TEST(HttpServerTest, AddressInUseAndBadAddresses) {
  TestServer first(Text("ok"));
  struct Case {
    std::string addr, error;
  };
  // Binding the port the first server holds must fail with the bind error.
  std::string taken = "127.0.0.1:" + std::to_string(first.port());
  std::vector<Case> cases = {
      {taken, "listen tcp " + taken + ": bind: address already in use"},
      {"127.0.0.1", "listen tcp: address 127.0.0.1: missing port in address"},
  };
  for (const auto& c : cases) {
    ServerConfig config;
    config.addr = c.addr;
    Server second(config);
    auto s = second.Start();
    ASSERT_FALSE(s) << c.addr;
    EXPECT_EQ(s.error().message(), c.error);
  }
}

TEST(HttpServerTest, ServesTlsFromPemFiles) {
  testing_util::TempDir dir;
  std::string cert = dir.Join("cert.pem"), key = dir.Join("key.pem");
  auto gen = RunShell(
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 "
      "-subj /CN=localhost -addext subjectAltName=IP:127.0.0.1 -keyout " +
      key + " -out " + cert);
  ASSERT_EQ(gen.status, 0) << gen.out;
  auto log = std::make_shared<BodyLog>();
  ServerConfig config;
  config.tls_cert_file = cert;
  config.tls_key_file = key;
  TestServer ts(Digest(log), config);
  std::string url = "https://127.0.0.1:" + std::to_string(ts.port()) + "/";
  // A 200000-byte body sent over TLS; its digest must match the plain hash.
  std::string body = dir.Write("body", std::string(200000, 'q'));
  auto r =
      RunShell("curl -sS --max-time 20 --cacert " + cert + " --data-binary @" + body + " " + url);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, Sha256Hex(std::string(200000, 'q')));
  EXPECT_TRUE(log->Get().error.empty());

  // A certificate file that is missing fails the start.
  ServerConfig missing;
  missing.addr = "127.0.0.1:0";
  missing.tls_cert_file = dir.Join("nope.pem");
  missing.tls_key_file = key;
  Server bad(missing);
  auto s = bad.Start();
  ASSERT_FALSE(s);
  // The error names the missing file, and Start fails before serving anything.
  EXPECT_EQ(s.error().message(), "open " + dir.Join("nope.pem") + ": no such file or directory");
}

}  // namespace
}  // namespace platform::http
