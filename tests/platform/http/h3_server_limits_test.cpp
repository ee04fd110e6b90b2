// What hostile or broken HTTP/3 peers can make the server hold: datagrams
// that are not QUIC, handshakes that never finish, versions it does not
// speak, and peers that never let an answer through.
#include "platform/http/h3/server.h"

#include <atomic>

#include "platform/base/crypto.h"
#include "platform/http/h3_test_support.h"
#include "testing/quic_peer.h"

namespace platform::http::h3 {
namespace {

using namespace std::chrono_literals;
using testing_util::GtlsRequest;
using testing_util::GtlsResult;

std::vector<uint8_t> Bytes(size_t n, uint8_t first, uint32_t seed) {
  std::string random = testing_util::RandomBytes(n, seed);
  std::vector<uint8_t> out(random.begin(), random.end());
  if (!out.empty()) out[0] = first;
  return out;
}

// A long header of QUIC v1 with connection IDs of the given lengths and
// random bytes after them, size bytes in all.
std::vector<uint8_t> LongHeader(uint32_t version, uint8_t dcid_len, size_t size) {
  std::vector<uint8_t> p = Bytes(size, 0xc0, 11);
  p[1] = static_cast<uint8_t>(version >> 24);
  p[2] = static_cast<uint8_t>(version >> 16);
  p[3] = static_cast<uint8_t>(version >> 8);
  p[4] = static_cast<uint8_t>(version);
  p[5] = dcid_len;
  p[6 + dcid_len] = 8;  // source ID length
  return p;
}

TEST_F(H3ServerTest, DatagramsThatAreNotQUICGetNoAnswerAndHoldNothing) {
  std::atomic<int> handled{0};
  Serve([&](ResponseWriter& w, Request&) {
    ++handled;
    w.WriteHeader(204);
  });
  const std::vector<std::pair<std::string, std::vector<uint8_t>>> garbage = {
      {"one byte", {0x00}},
      {"short header for no connection", Bytes(100, 0x40, 1)},
      {"random with the long header bit", Bytes(1000, 0xff, 2)},
      {"Initial that does not decrypt", LongHeader(1, 18, 1200)},
      {"Initial too short to open a connection", LongHeader(1, 18, 400)},
      {"connection ID longer than QUIC allows", LongHeader(1, 40, 1200)},
      {"HTTP over UDP", [] {
         std::string s = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
         return std::vector<uint8_t>(s.begin(), s.end());
       }()},
  };
  testing_util::UdpPeer peer(port_);
  for (const auto& [name, datagram] : garbage) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(peer.Send(datagram));
    EXPECT_TRUE(peer.Receive(300ms).empty());
  }
  EXPECT_TRUE(testing_util::WaitUntil([&] { return server_->Stats().connections == 0; }));
  EXPECT_EQ(handled.load(), 0);
  // A real client is served as before.
  GtlsResult r = Run(GtlsRequest::Get("/"));
  ASSERT_EQ(r.answers.size(), 1u);
  EXPECT_EQ(r.answers.begin()->second.status, 204);
}

// Handshakes that never finish take no more than their quota, run no
// handler, and are dropped at the handshake time-out; then clients are
// served again.
TEST_F(H3ServerTest, UnfinishedHandshakesAreBoundedAndExpire) {
  std::atomic<int> handled{0};
  ServerConfig config;
  config.max_handshakes = 2;
  config.handshake_timeout = 1s;
  Serve([&](ResponseWriter& w, Request&) {
    ++handled;
    w.WriteHeader(204);
  }, config);
  testing_util::UdpPeer peer(port_);
  for (int i = 0; i < 4; ++i) {
    auto initial = testing_util::ClientInitial();
    ASSERT_EQ(initial.size(), 1200u);
    ASSERT_TRUE(peer.Send(initial));
  }
  // Each accepted Initial is answered with the server's first flight.
  EXPECT_FALSE(peer.Receive(5s).empty());
  EXPECT_TRUE(testing_util::WaitUntil([&] { return server_->Stats().connections == 2; }));
  EXPECT_TRUE(testing_util::WaitUntil([&] { return server_->Stats().connections == 0; }));
  EXPECT_EQ(handled.load(), 0);
  EXPECT_EQ(server_->Stats().handlers, 0u);
  GtlsResult r = Run(GtlsRequest::Get("/"));
  ASSERT_EQ(r.answers.size(), 1u);
  EXPECT_EQ(r.answers.begin()->second.status, 204);
  EXPECT_EQ(handled.load(), 1);
}

// A client that offers a version the server lacks learns QUIC v1, but only
// when its datagram is as large as the answer could be.
TEST_F(H3ServerTest, UnknownVersionsAreNegotiatedOnlyForFullSizedDatagrams) {
  Serve([](ResponseWriter& w, Request&) { w.WriteHeader(204); });
  testing_util::UdpPeer peer(port_);
  ASSERT_TRUE(peer.Send(LongHeader(0x1a2a3a4a, 8, 1199)));
  EXPECT_TRUE(peer.Receive(300ms).empty());
  ASSERT_TRUE(peer.Send(LongHeader(0x1a2a3a4a, 8, 1200)));
  std::vector<uint8_t> answer = peer.Receive(5s);
  ASSERT_GE(answer.size(), 7u);
  EXPECT_EQ(answer[0] & 0x80, 0x80);  // a long header
  EXPECT_EQ(std::vector<uint8_t>(answer.begin() + 1, answer.begin() + 5),
            (std::vector<uint8_t>{0, 0, 0, 0}));  // version 0: Version Negotiation
  const std::vector<uint8_t> v1 = {0, 0, 0, 1};
  EXPECT_NE(std::search(answer.begin(), answer.end(), v1.begin(), v1.end()), answer.end());
  EXPECT_EQ(server_->Stats().connections, 0u);
}

// A peer that never gives credit for the answer cannot keep a handler: the
// answer waits on the connection and goes with it.
TEST_F(H3ServerTest, APeerThatNeverTakesTheAnswerHoldsNoHandler) {
  std::atomic<bool> answered{false};
  Serve([&](ResponseWriter& w, Request&) {
    (void)w.Write(std::string(1000, 'a'));
    answered = true;
  });
  GtlsRequest request = GtlsRequest::Get("/");
  request.extra = {"--max-stream-data-bidi-local=0", "--timeout=3s"};
  auto client = testing_util::StartGtlsClient(port_, request, dir_.Join("client.log"));
  ASSERT_TRUE(testing_util::WaitUntil([&] { return answered.load(); }));
  EXPECT_TRUE(testing_util::WaitUntil([&] { return server_->Stats().handlers == 0; }));
  EXPECT_EQ(server_->Stats().connections, 1u);
  ASSERT_TRUE(client.Wait(20s).has_value());
  auto r = testing_util::ParseGtlsLog(testing_util::ReadAll(dir_.Join("client.log")));
  EXPECT_TRUE(r.answers.empty() || r.answers.begin()->second.status == 0);
  EXPECT_TRUE(testing_util::WaitUntil([&] { return server_->Stats().connections == 0; }));
}

// A graceful shutdown lets the running request finish and answer, then
// closes the connection and returns.
TEST_F(H3ServerTest, ShutdownLetsRunningRequestsFinish) {
  std::atomic<bool> entered{false}, release{false};
  Serve([&](ResponseWriter& w, Request&) {
    entered = true;
    testing_util::WaitUntil([&] { return release.load(); }, 20s);
    (void)w.Write("done");
  });
  const std::string log = dir_.Join("client.log");
  auto client = testing_util::StartGtlsClient(port_, GtlsRequest::Get("/"), log);
  ASSERT_TRUE(testing_util::WaitUntil([&] { return entered.load(); }));
  Status shut;
  std::thread shutting(
      [&] { shut = server_->Shutdown(Context::WithTimeout(Context::Background(), 20s)); });
  std::this_thread::sleep_for(200ms);  // the shutdown has begun and waits
  release = true;
  shutting.join();
  EXPECT_TRUE(shut) << shut.error().message();
  ASSERT_TRUE(client.Wait(20s).has_value());
  auto r = testing_util::ParseGtlsLog(testing_util::ReadAll(log));
  ASSERT_EQ(r.answers.size(), 1u) << r.log.substr(0, 4000);
  EXPECT_EQ(r.answers.begin()->second.status, 200);
  EXPECT_EQ(r.answers.begin()->second.body, "done");
  EXPECT_EQ(server_->Stats().connections, 0u);
}

}  // namespace
}  // namespace platform::http::h3
