// Datagrams with their local address and ECN bits, over loopback, on IPv4
// and dual-stack IPv6 sockets bound to every interface.
#include "platform/os/datagram.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace platform::os {
namespace {

// A non-blocking UDP socket bound to every interface of family, port 0.
class Socket {
 public:
  explicit Socket(int family) : fd_(::socket(family, SOCK_DGRAM | SOCK_NONBLOCK, 0)) {
    if (family == AF_INET6) {
      int off = 0;
      ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    }
    SocketAddress any;
    any.addr.ss_family = static_cast<sa_family_t>(family);
    any.len = family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    bound_ = ::bind(fd_, any.get(), any.len) == 0;
  }
  ~Socket() { ::close(fd_); }
  int fd() const { return fd_; }
  bool bound() const { return bound_; }
  int port() const {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    return a.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6&>(a).sin6_port)
                                   : ntohs(reinterpret_cast<sockaddr_in&>(a).sin_port);
  }

 private:
  int fd_;
  bool bound_ = false;
};

SocketAddress Address(const std::string& ip, int port) {
  SocketAddress a;
  if (ip.find(':') != std::string::npos) {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(a.addr);
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET6, ip.c_str(), &in6.sin6_addr);
    a.len = sizeof in6;
  } else {
    auto& in = reinterpret_cast<sockaddr_in&>(a.addr);
    in.sin_family = AF_INET;
    in.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, ip.c_str(), &in.sin_addr);
    a.len = sizeof in;
  }
  return a;
}

std::string IPText(const SocketAddress& a) {
  char text[INET6_ADDRSTRLEN] = {};
  if (a.addr.ss_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(a.addr).sin6_addr, text,
                sizeof text);
  } else {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(a.addr).sin_addr, text,
                sizeof text);
  }
  return text;
}

bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 5000) == 1;
}

TEST(Datagram, CarriesLocalAddressAndECNBothWays) {
  struct Case {
    std::string name;
    int family;           // of both sockets
    std::string to;       // where the client sends
    std::string local;    // what the server sees as its own address
  };
  const std::vector<Case> cases = {
      {"IPv4", AF_INET, "127.0.0.1", "127.0.0.1"},
      {"IPv4 to a dual-stack socket", AF_INET6, "::ffff:127.0.0.1", "::ffff:127.0.0.1"},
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
    auto sent = SendDatagram(client.fd(), hello, Address(c.to, server.port()), {}, 0x2);
    ASSERT_TRUE(sent) << sent.error().message();
    ASSERT_TRUE(*sent);

    ASSERT_TRUE(Readable(server.fd()));
    std::vector<uint8_t> buf(2048);
    auto got = ReceiveDatagram(server.fd(), buf);
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + (*got)->size), hello);
    EXPECT_EQ((*got)->ecn, 0x2);
    ASSERT_NE((*got)->local.len, 0u);
    EXPECT_EQ(IPText((*got)->local), c.local);

    // The answer leaves from the address the question came to.
    auto answered = SendDatagram(server.fd(), hello, (*got)->from, (*got)->local, 0x1);
    ASSERT_TRUE(answered) << answered.error().message();
    ASSERT_TRUE(Readable(client.fd()));
    auto back = ReceiveDatagram(client.fd(), buf);
    ASSERT_TRUE(back && back->has_value());
    EXPECT_EQ((*back)->ecn, 0x1);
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
