// HTTP/2 on the server's TLS listeners, through real clients: libcurl behind
// HttpClient, and the curl program where several streams must share one
// connection.
#include <algorithm>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "platform/base/crypto.h"
#include "platform/base/io.h"
#include "platform/http/h2_test_support.h"
#include "platform/http/router.h"

namespace platform::http {
namespace {

using namespace std::chrono_literals;
using testing_util::LocalServer;
using testing_util::WaitUntil;

// --- requests and answers ---

TEST_F(H2ServerTest, BodiesOfEverySizeStreamBothWays) {
  // Echo copies how the handler saw the request into X- headers and streams the body straight
  // back, so the checks below see both the server's view of the request and the round trip of its
  // bytes.
  auto server = Serve(Echo);
  HttpClient client = Client();
  struct Case {
    size_t size;
    bool declared;
    bool expect_continue;
  };
  // The sizes straddle 32 KiB (32768 and 32769), the bound of the Content-Length check at the end
  // of the loop; the 6 MiB cases need many DATA frames and flow-control updates in each direction,
  // and one of them also has no declared length.
  std::vector<Case> cases = {
      {0, true, false},
      {1, true, false},
      {1, false, false},
      {32 << 10, true, false},
      {(32 << 10) + 1, true, false},
      {6 * kMiB, true, false},
      {6 * kMiB + 7, false, false},
      {300 << 10, true, true},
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
    // A length of -1 sends the body without a declared length; Echo then reports "none" in
    // X-Length, so the server must not invent one.
    req.content_length = c.declared ? static_cast<int64_t>(c.size) : -1;
    if (c.expect_continue) req.headers.Set("Expect", "100-continue");
    // 8 MiB is above the largest case (6 MiB + 7), so the client's own cap never truncates an
    // answer here.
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
    // Hashes stand in for the bodies so that a mismatch on a multi-megabyte body prints two short
    // strings.
    EXPECT_EQ(Sha256Hex(resp->body), Sha256Hex(data));
    // An answer written whole within the small buffer carries its length.
    EXPECT_EQ(resp->headers.Get("Content-Length"),
              c.size <= (32 << 10) ? std::to_string(c.size) : "");
  }
}

// The handler gets what the peer has sent even when the peer then pauses
// mid-body until the handler has seen it: reads gather bytes into batches,
// but never wait for a batch that is not coming.
TEST_F(H2ServerTest, BytesSentBeforeAPauseReachTheHandler) {
  // The reader stops at exactly kFirst bytes and waits, so for a while the server has only 1000
  // bytes it can hand to the handler.
  constexpr size_t kFirst = 1000, kTotal = 3000;
  Gate seen;
  auto server = Serve([&](ResponseWriter& w, Request& r) {
    // The buffer (256 KiB) is far larger than kFirst, so a Read that waited to fill it would stall
    // until the gate timed out; the test passes only if Read returns the 1000 bytes that are
    // there.
    std::vector<char> buf(256 << 10);
    size_t got = 0;
    while (true) {
      auto n = r.body->Read(buf);
      if (!n || *n == 0) break;
      got += *n;
      // Open may run on several reads; it only sets the flag again and wakes waiters, so the
      // repeats do no harm.
      if (got >= kFirst) seen.Open();
    }
    (void)w.Write(std::to_string(got));
  });
  // Sends kFirst bytes, then the rest only once the handler has them.
  class PausingReader final : public Reader {
   public:
    explicit PausingReader(Gate& seen) : seen_(seen) {}
    Result<size_t> Read(std::span<char> buf) override {
      if (sent_ == kTotal) return 0;
      // If the handler never reports the first bytes, Wait gives up after its 20 s default and the
      // failure ends the request instead of hanging it.
      if (sent_ == kFirst && !seen_.Wait()) return Fail("the handler never saw the first bytes");
      // With a large enough buffer the first call gives min(buf, 1000 - 0) = 1000 bytes, and after
      // the gate the next gives 3000 - 1000 = 2000.
      const size_t n = std::min(buf.size(), (sent_ < kFirst ? kFirst : kTotal) - sent_);
      std::fill_n(buf.data(), n, 'x');
      sent_ += n;
      return n;
    }

   private:
    Gate& seen_;
    size_t sent_ = 0;
  } body(seen);
  HttpRequest req;
  req.method = "PUT";
  req.url = Url(*server, "/paused");
  req.body = &body;
  req.content_length = kTotal;
  auto resp = Client().Do(Context::Background(), req);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->proto, "HTTP/2.0");
  // The handler answers with the byte count it read, so "3000" shows the bytes after the pause
  // arrived too.
  EXPECT_EQ(resp->body, std::to_string(kTotal));
}

TEST_F(H2ServerTest, AnswerFramingFollowsTheHandler) {
  Router router;
  ASSERT_TRUE(router.Handle(
      "GET /small", [](ResponseWriter& w, Request&) { (void)w.Write(std::string(100, 's')); }));
  ASSERT_TRUE(router.Handle("GET /declared", [](ResponseWriter& w, Request&) {
    // 3 MiB / 64 KiB = 48 pieces fill the declared length exactly, so only the extra byte
    // afterwards should be refused.
    w.headers().Set("Content-Length", std::to_string(3 * kMiB));
    std::string piece(64 << 10, 'd');
    for (size_t i = 0; i < 3 * kMiB / piece.size(); ++i) {
      if (!w.Write(piece)) return;
    }
    EXPECT_FALSE(w.Write("x"));  // past the declared length
  }));
  ASSERT_TRUE(router.Handle("GET /cut-short", [](ResponseWriter& w, Request&) {
    // Half the declared length is written before the handler returns, so the stream ends short of
    // its Content-Length; the case is marked broken.
    w.headers().Set("Content-Length", "100000");
    (void)w.Write(std::string(50000, 'c'));
    (void)w.Flush();
  }));
  ASSERT_TRUE(router.Handle("GET /empty", [](ResponseWriter& w, Request&) {
    w.headers().Set("Content-Length", "5");
    // A 204 answer has no body: the write must fail, and the case expects no Content-Length on the
    // answer.
    w.WriteHeader(204);
    EXPECT_FALSE(w.Write("body"));
  }));
  ASSERT_TRUE(router.Handle("GET /fields", [](ResponseWriter& w, Request&) {
    // Connection and Transfer-Encoding are connection-specific fields that HTTP/2 does not carry;
    // the checks after the loop expect both to be gone, the two X-Multi values to stay separate,
    // and X-Folded to arrive as "a  b" with no CR, LF or trailing space.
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
  // HEAD answers keep the Content-Length a GET would get but carry no body; /fields has none
  // because its head is flushed before any body is written.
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
      // Either outcome is accepted: the exchange fails outright, or it succeeds with body_error
      // set.
      EXPECT_TRUE(!resp || resp->body_error) << "a cut-short answer looked complete";
      continue;
    }
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_FALSE(resp->body_error) << resp->body_error->message();
    EXPECT_EQ(resp->proto, "HTTP/2.0");
    EXPECT_EQ(resp->status_code, c.status);
    EXPECT_EQ(resp->body.size(), c.body_size);
    EXPECT_EQ(resp->headers.Get("Content-Length"), c.content_length);
    // Every answer, the 204 included, must carry a Date field.
    EXPECT_FALSE(resp->headers.Get("Date").empty());
  }
  // A second request to /fields checks the header fields the loop does not compare.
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
    // remote_addr carries the client's port too, so one distinct value means every stream came
    // over one connection.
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
  // -Z runs the transfers in parallel and --parallel-max lets all of them run at once; the remotes
  // check confirms they shared one connection.
  auto r = Curl("--http2 -Z --parallel-max " + std::to_string(kStreams) + urls);
  ASSERT_EQ(r.status, 0) << r.err;
  std::string expected;
  for (int i = 0; i < kStreams; ++i) expected += "met\n";
  // curl writes the bodies in URL order, so the expected output is kStreams lines of "met".
  EXPECT_EQ(r.out, expected);
  std::lock_guard lock(mu);
  EXPECT_EQ(remotes.size(), 1u) << "the streams came on more than one connection";
}

TEST_F(H2ServerTest, StreamsBeyondTheHandlerLimitWaitTheirTurn) {
  std::mutex mu;
  int running = 0, most = 0;
  ServerConfig config;
  // With room for two handlers, the other six streams must be held back rather than refused; most
  // records the peak concurrency.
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
  // Eight lines show every stream got its answer after waiting its turn.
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
  // In "mid-body" only 1 MiB of the declared 8 MiB is ever written and the pipe stays open, so the
  // handler's read ends with an error; in the other case the whole declared 1 MiB arrives and
  // closes, so the read ends cleanly before the cancel matters.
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
          // Records "clean end" for a zero-length read, or else the read's error message.
          read_outcome.set_value(n ? "clean end" : n.error().message());
          break;
        }
        total += *n;
        // The writer sends exactly 1 MiB, so total reaches kMiB once, when all of it has been
        // read, and the promise is set only once.
        if (total == kMiB) got_bytes.set_value();
      }
      // The result, expected true, shows whether the handler's context ended within 10 s of the
      // body ending.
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
    // Do runs on its own thread so that the test can cancel the context while the exchange is in
    // progress.
    auto sent = std::async(std::launch::async, [&] { return client.Do(ctx, req); });
    // Cancelling only after the handler has read the whole 1 MiB puts the cancel on a stream the
    // server is already serving, in both cases.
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

// --- both versions on one port ---

TEST_F(H2ServerTest, ClientsThatDoNotOfferH2GetHttp1OnTheSamePort) {
  auto server = Serve(Echo);
  for (bool http2 : {false, true}) {
    SCOPED_TRACE(http2);
    HttpRequest req;
    req.method = "POST";
    req.url = Url(*server, "/");
    // The same 100000-byte body goes once with a client that does not offer h2 and once with one
    // that does; both must reach the same port.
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

}  // namespace
}  // namespace platform::http
