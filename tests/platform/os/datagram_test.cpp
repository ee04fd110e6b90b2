// Datagrams with their local address, over loopback, on IPv4 and
// dual-stack IPv6 sockets bound to every interface; runs, oversized
// datagrams, buffers and names; and the client's connected socket with its
// waits.
#include "platform/os/datagram.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/datagram_sockets.h"

namespace platform::os {
namespace {

using namespace std::chrono_literals;
using test_udp::Address;
using test_udp::IPText;
using test_udp::Readable;
using test_udp::Socket;

TEST(Datagram, CarriesLocalAddressBothWays) {
  struct Case {
    std::string name;
    int family;         // of both sockets
    std::string to;     // where the client sends
    std::string local;  // what the server sees as its own address
  };
  const std::vector<Case> cases = {
      {"IPv4", AF_INET, "127.0.0.1", "127.0.0.1"},
      {"IPv4 to a dual-stack socket", AF_INET6, "::ffff:127.0.0.1", "127.0.0.1"},
      {"IPv6", AF_INET6, "::1", "::1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Socket server(c.family), client(c.family);
    if (c.family == AF_INET6 && (!server.bound() || !client.bound())) continue;  // no IPv6 here
    ASSERT_TRUE(server.bound() && client.bound());
    ReportDatagramInfo(server.fd(), c.family == AF_INET6);
    ReportDatagramInfo(client.fd(), c.family == AF_INET6);
    const std::vector<uint8_t> hello = {'h', 'e', 'l', 'l', 'o'};
    auto sent = SendDatagram(client.fd(), hello, Address(c.to, server.port()), {}, 0);
    ASSERT_TRUE(sent) << sent.error().message();
    ASSERT_TRUE(*sent);

    ASSERT_TRUE(Readable(server.fd()));
    std::vector<uint8_t> buf(2048);
    auto got = ReceiveDatagram(server.fd(), buf);
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + (*got)->size), hello);
    ASSERT_NE((*got)->local.len, 0u);
    EXPECT_EQ(IPText((*got)->local), c.local);

    // The answer leaves from the address the question came to.
    auto answered = SendDatagram(server.fd(), hello, (*got)->from, (*got)->local, 0);
    ASSERT_TRUE(answered) << answered.error().message();
    ASSERT_TRUE(Readable(client.fd()));
    auto back = ReceiveDatagram(client.fd(), buf);
    ASSERT_TRUE(back && back->has_value());
    EXPECT_EQ(IPText((*back)->from), c.local);

    // Nothing more waits.
    auto none = ReceiveDatagram(server.fd(), buf);
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());
  }
}

// A run sent in one call arrives as its datagrams: one by one at a plain
// socket, or joined into reads that name their segment size at one that
// takes runs; either way the same datagrams in the same order.
TEST(Datagram, SegmentedSendsArriveAsTheirDatagrams) {
  std::vector<uint8_t> run(1200 * 3 + 500);
  for (size_t i = 0; i < run.size(); ++i) run[i] = static_cast<uint8_t>(i * 7);
  const std::vector<size_t> sizes = {1200, 1200, 1200, 500};
  for (bool takesRuns : {false, true}) {
    SCOPED_TRACE(takesRuns ? "reader takes runs" : "plain reader");
    Socket server(AF_INET);
    ASSERT_TRUE(server.bound());
    if (takesRuns) ReportDatagramInfo(server.fd(), false);
    auto client = ConnectedDatagram::Connect(Address("127.0.0.1", server.port()));
    ASSERT_TRUE(client) << client.error().message();
    ASSERT_TRUE((*client)->SendSegments(run, 1200));

    std::vector<size_t> got;
    std::vector<uint8_t> joined;
    std::vector<uint8_t> buf(65536);
    while (got.size() < sizes.size() && Readable(server.fd())) {
      auto d = ReceiveDatagram(server.fd(), buf);
      ASSERT_TRUE(d && *d);
      const size_t step = (*d)->segment ? (*d)->segment : (*d)->size;
      for (size_t off = 0; off < (*d)->size; off += step) {
        got.push_back(std::min(step, (*d)->size - off));
      }
      joined.insert(joined.end(), buf.begin(), buf.begin() + static_cast<long>((*d)->size));
    }
    EXPECT_EQ(got, sizes);
    EXPECT_EQ(joined, run);
  }
}

// A connected socket's datagrams go both ways; a wait ends at its deadline
// with nothing to read and at once when woken; once nothing listens at the
// peer's port, its host's refusal comes back as refused().
TEST(Datagram, ConnectedSocketHearsItsPeerAndItsRefusal) {
  std::optional<Socket> server(std::in_place, AF_INET);
  ASSERT_TRUE(server->bound());
  auto client = ConnectedDatagram::Connect(Address("127.0.0.1", server->port()));
  ASSERT_TRUE(client) << client.error().message();
  auto wakeup = Wakeup::New();
  ASSERT_TRUE(wakeup) << wakeup.error().message();
  const std::vector<uint8_t> ping = {'p', 'i', 'n', 'g'};
  ASSERT_TRUE((*client)->Send(ping));
  ASSERT_TRUE(Readable(server->fd()));
  std::vector<uint8_t> buf(2048);
  auto got = ReceiveDatagram(server->fd(), buf);
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ(AddressText((*got)->from), AddressText((*client)->local()));
  ASSERT_TRUE(SendDatagram(server->fd(), ping, (*got)->from, {}, 0).value_or(false));

  using Clock = std::chrono::steady_clock;
  auto ready = WaitReadable(**client, **wakeup, Clock::now() + 5s);
  ASSERT_TRUE(ready && *ready == Ready::kReadable);
  auto back = (*client)->Receive(buf);
  ASSERT_TRUE(back && back->has_value());
  EXPECT_EQ(**back, ping.size());

  auto idle = WaitReadable(**client, **wakeup, Clock::now() + 50ms);
  ASSERT_TRUE(idle);
  EXPECT_EQ(*idle, Ready::kTimeout);
  std::thread waker([&] {
    std::this_thread::sleep_for(50ms);
    (*wakeup)->Wake();
  });
  auto woken = WaitReadable(**client, **wakeup, Clock::now() + 10s);
  waker.join();
  ASSERT_TRUE(woken);
  EXPECT_EQ(*woken, Ready::kWoken);

  server.reset();
  for (int i = 0; i < 200 && !(*client)->refused(); ++i) {
    (void)(*client)->Send(ping);
    std::this_thread::sleep_for(10ms);
    (void)(*client)->Receive(buf);
  }
  EXPECT_TRUE((*client)->refused());
}

TEST(Datagram, OversizedDatagramIsDroppedForTheNext) {
  Socket server(AF_INET), client(AF_INET);
  ASSERT_TRUE(server.bound() && client.bound());
  const auto to = Address("127.0.0.1", server.port());
  ASSERT_TRUE(SendDatagram(client.fd(), std::vector<uint8_t>(100, 'x'), to, {}, 0).value_or(false));
  ASSERT_TRUE(SendDatagram(client.fd(), std::vector<uint8_t>(10, 'y'), to, {}, 0).value_or(false));
  ASSERT_TRUE(Readable(server.fd()));
  std::vector<uint8_t> buf(50);
  auto got = ReceiveDatagram(server.fd(), buf);
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ((*got)->size, 10u);
  EXPECT_EQ(buf[0], 'y');
}

TEST(Datagram, BuffersGrowAndNeverShrink) {
  Socket s(AF_INET);
  DatagramBuffers before = GrowDatagramBuffers(s.fd(), 0);
  DatagramBuffers after = GrowDatagramBuffers(s.fd(), 8 << 20);
  EXPECT_GE(after.receive, before.receive);
  EXPECT_GE(after.send, before.send);
  EXPECT_GT(after.receive, 0);
}

TEST(DatagramTest, ResolvedAddressesAreWrittenAsHostPort) {
  struct Case {
    std::string host;
    std::string want;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1:4433"},
      {"::1", "[::1]:4433"},
  };
  for (const auto& c : cases) {
    auto peers = ResolveDatagram(c.host, "4433");
    ASSERT_TRUE(peers) << c.host << ": " << peers.error().message();
    ASSERT_FALSE(peers->empty());
    EXPECT_EQ(AddressText(peers->front()), c.want);
  }
  auto unknown = ResolveDatagram("no-such-host.invalid", "4433");
  ASSERT_FALSE(unknown);
  EXPECT_THAT(unknown.error().message(), ::testing::StartsWith("lookup no-such-host.invalid: "));
}

}  // namespace
}  // namespace platform::os
