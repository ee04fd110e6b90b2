// What peers that hold connections open can make the server hold: waiting
// uploads, unfinished heads, idle connections when descriptors run out.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/base/crypto.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "testing/local_server.h"
#include "testing/net.h"

namespace platform::http {
namespace {

using testing_util::BodyOf;
using testing_util::RawConn;
using TestServer = testing_util::LocalServer;
using testing_util::Text;

using namespace std::chrono_literals;

// Polls cond until it holds or limit passes; says whether it held.
bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 5s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Resident memory of this process.
size_t RssBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6)) * 1024;
  }
  return 0;
}

std::string RequestText(std::string_view method, std::string_view path, size_t content_length) {
  return std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: x\r\nContent-Length: " +
         std::to_string(content_length) + "\r\n\r\n";
}

const std::string kHealth = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";

// Uploads go to a handler that, as an upload handler might, takes a large
// buffer before its first read and answers the body's digest.
Router UploadRouter() {
  Router router;
  EXPECT_TRUE(router.Handle("GET /health", Text("ok")));
  EXPECT_TRUE(router.Handle("POST /upload", [](ResponseWriter& w, Request& r) {
    std::vector<char> buf(1 << 20);
    Sha256 hash;
    for (;;) {
      auto n = r.body->Read(buf);
      if (!n) return WriteError(w, n.error().message(), 400);
      if (*n == 0) break;
      hash.Update(std::string_view(buf.data(), *n));
    }
    (void)w.Write(hash.HexDigest());
  }));
  return router;
}

// --- uploads that wait for their body ---

TEST(ServerLimitsTest, UploadsWaitingForTheirBodyHoldNoWorkerAndLittleMemory) {
  constexpr int kUploads = 1000;
  ServerConfig config;
  config.max_handlers = 4;
  TestServer ts(UploadRouter(), config);
  size_t rss_before = RssBytes();
  std::vector<std::unique_ptr<RawConn>> uploads;
  for (int i = 0; i < kUploads; ++i) {
    uploads.push_back(std::make_unique<RawConn>(ts.port()));
    ASSERT_TRUE(uploads.back()->connected()) << i;
    uploads.back()->Send(RequestText("POST", "/upload", 5));
  }
  ASSERT_TRUE(Eventually([&] { return ts.server->Stats().awaiting_body == kUploads; }))
      << ts.server->Stats().awaiting_body;
  ServerStats held = ts.server->Stats();
  EXPECT_EQ(held.handlers, 0u);
  EXPECT_LE(held.read_buffer_bytes, size_t{kUploads} * 512);
  size_t rss_per_upload = (RssBytes() - std::min(RssBytes(), rss_before)) / kUploads;
  EXPECT_LT(rss_per_upload, size_t{64} << 10);

  // A health check is answered while they wait.
  RawConn health(ts.port());
  health.Send(kHealth);
  EXPECT_EQ(BodyOf(health.ReadResponse()), "ok");

  // A waiting upload whose body comes is served.
  for (int i = 0; i < 3; ++i) {
    uploads[i]->Send("hello");
    EXPECT_EQ(BodyOf(uploads[i]->ReadResponse()), Sha256Hex("hello")) << i;
  }
  // Whatever they held goes when they leave.
  uploads.clear();
  EXPECT_TRUE(Eventually([&] {
    ServerStats s = ts.server->Stats();
    return s.awaiting_body == 0 && s.connections <= 1 && s.read_buffer_bytes == 0;
  }));
}

TEST(ServerLimitsTest, HandlersWaitingForBodyBytesLeaveRoomForOthers) {
  constexpr int kUploads = 64;
  ServerConfig config;
  config.max_handlers = 4;
  TestServer ts(UploadRouter(), config);
  struct Case {
    std::string name;
    std::string request;
  };
  // Some body bytes, then silence: the handlers start and wait for the rest.
  // With "Expect: 100-continue" the handler starts at once.
  std::vector<Case> cases = {
      {"stalled body", RequestText("POST", "/upload", 1000) + "first bytes"},
      {"expecting 100-continue",
       "POST /upload HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 1000\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<RawConn>> uploads;
    for (int i = 0; i < kUploads; ++i) {
      uploads.push_back(std::make_unique<RawConn>(ts.port()));
      uploads.back()->Send(c.request);
    }
    EXPECT_TRUE(Eventually([&] { return ts.server->Stats().handlers == kUploads; }))
        << ts.server->Stats().handlers;
    RawConn health(ts.port());
    health.Send(kHealth);
    EXPECT_EQ(BodyOf(health.ReadResponse()), "ok");
    uploads.clear();
    EXPECT_TRUE(Eventually([&] { return ts.server->Stats().handlers == 0; }));
  }
}

// --- request heads ---

TEST(ServerLimitsTest, OverlongHeaderLinesGet431AtOnce) {
  TestServer ts(Text("ok"));
  struct Case {
    std::string name;
    size_t line;
    bool finished;  // the head ends after the line
    std::string want;
  };
  std::vector<Case> cases = {
      {"60 KiB line", 60 << 10, true, "HTTP/1.1 200 OK"},
      {"just over 64 KiB", (64 << 10) + 100, true, "HTTP/1.1 431 Request Header Fields Too Large"},
      {"100 KiB line", 100 << 10, true, "HTTP/1.1 431 Request Header Fields Too Large"},
      {"almost 1 MiB", (1 << 20) - 4096, true, "HTTP/1.1 431 Request Header Fields Too Large"},
      {"70 KiB and still coming", 70 << 10, false, "HTTP/1.1 431 Request Header Fields Too Large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn conn(ts.port());
    std::string head = "GET / HTTP/1.1\r\nHost: x\r\nX-Long: " + std::string(c.line, 'a');
    if (c.finished) head += "\r\n\r\n";
    conn.Send(head);
    std::string resp = conn.ReadResponse(false, 3s);
    EXPECT_TRUE(resp.starts_with(c.want)) << resp.substr(0, 80);
  }
}

TEST(ServerLimitsTest, UnfinishedHeadsShareOneMemoryBudget) {
  constexpr size_t kBudget = 4 << 20;
  constexpr int kPeers = 32;
  ServerConfig config;
  config.max_header_bytes_total = kBudget;
  TestServer ts(Text("ok"), config);
  // 512 KiB of header lines each, never finished: 16 MiB if all were kept.
  std::string lines;
  while (lines.size() < (512 << 10)) lines += "X-Fill: " + std::string(1000, 'f') + "\r\n";
  std::vector<std::unique_ptr<RawConn>> peers;
  size_t most = 0;
  for (int i = 0; i < kPeers; ++i) {
    peers.push_back(std::make_unique<RawConn>(ts.port()));
    peers.back()->Send("GET / HTTP/1.1\r\nHost: x\r\n" + lines);
    most = std::max(most, ts.server->Stats().header_bytes);
  }
  EXPECT_LE(most, kBudget + kPeers * (8 << 10));
  int refused = 0;
  for (auto& p : peers) {
    if (p->ReadResponse(false, 300ms).starts_with("HTTP/1.1 431 ")) ++refused;
  }
  // At most budget / 512 KiB heads fit; the rest were refused.
  EXPECT_GE(refused, kPeers - static_cast<int>(kBudget / (512 << 10)) - 1);
  // A small request still gets through.
  RawConn small(ts.port());
  small.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(BodyOf(small.ReadResponse()), "ok");
}

// --- descriptors ---

// Connections that finished one request and stay open.
std::vector<std::unique_ptr<RawConn>> IdleConnections(int port, int n) {
  std::vector<std::unique_ptr<RawConn>> out;
  for (int i = 0; i < n; ++i) {
    out.push_back(std::make_unique<RawConn>(port));
    out.back()->Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(BodyOf(out.back()->ReadResponse()), "ok") << i;
  }
  return out;
}

TEST(ServerLimitsTest, AFullHouseClosesTheLongestIdleConnectionFirst) {
  ServerConfig config;
  config.max_connections = 4;
  TestServer ts(Text("ok"), config);
  auto conns = IdleConnections(ts.port(), 4);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // Each newcomer, idle once served, is younger than every other.
    conns.push_back(std::make_unique<RawConn>(ts.port()));
    conns.back()->Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(BodyOf(conns.back()->ReadResponse()), "ok");
    EXPECT_TRUE(conns[round]->ClosedWithin(5s));
  }
  EXPECT_FALSE(conns[2]->ClosedWithin(100ms));
}

// Uses up this process's descriptors but `spare`, under a lowered limit
// that comes back when it goes.
class DescriptorFill {
 public:
  explicit DescriptorFill(int spare) {
    getrlimit(RLIMIT_NOFILE, &saved_);
    int highest = 0;
    for (int fd = 0; fd < 4096; ++fd) {
      if (fcntl(fd, F_GETFD) != -1) highest = fd;
    }
    rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(highest + 256);
    setrlimit(RLIMIT_NOFILE, &lowered);
    for (int fd; (fd = open("/dev/null", O_RDONLY)) >= 0;) held_.push_back(fd);
    for (int i = 0; i < spare && !held_.empty(); ++i) {
      close(held_.back());
      held_.pop_back();
    }
  }
  ~DescriptorFill() {
    for (int fd : held_) close(fd);
    setrlimit(RLIMIT_NOFILE, &saved_);
  }

 private:
  rlimit saved_{};
  std::vector<int> held_;
};

TEST(ServerLimitsTest, OutOfDescriptorsClosesIdleConnectionsSoNewClientsAreServed) {
  TestServer ts(Text("ok"));
  auto conns = IdleConnections(ts.port(), 3);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // One descriptor left: the new client's socket takes it, and the server
    // has none to accept with until it closes an idle connection.
    DescriptorFill fill(1);
    conns.push_back(std::make_unique<RawConn>(ts.port()));
    ASSERT_TRUE(conns.back()->connected());
    conns.back()->Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(BodyOf(conns.back()->ReadResponse()), "ok");
    EXPECT_TRUE(conns[round]->ClosedWithin(5s));
  }
  EXPECT_FALSE(conns[2]->ClosedWithin(100ms));
}

}  // namespace
}  // namespace platform::http
