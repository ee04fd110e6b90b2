// ECN bits travel with datagrams both ways on IPv4 and IPv6 sockets, where
// the system reports them on receipt (Linux does; Wine, for one, does not).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/os/datagram.h"
#include "platform/os/datagram_sockets.h"

namespace platform::os {
namespace {

using test_udp::Address;
using test_udp::Readable;
using test_udp::Socket;

TEST(Datagram, CarriesECNBothWays) {
  for (auto [family, loopback] : {std::pair{AF_INET, "127.0.0.1"}, std::pair{AF_INET6, "::1"}}) {
    SCOPED_TRACE(loopback);
    Socket server(family), client(family);
    if (family == AF_INET6 && (!server.bound() || !client.bound())) continue;  // no IPv6 here
    ASSERT_TRUE(server.bound() && client.bound());
    ReportDatagramInfo(server.fd(), family == AF_INET6);
    ReportDatagramInfo(client.fd(), family == AF_INET6);
    const std::vector<uint8_t> hello = {'h', 'i'};
    ASSERT_TRUE(SendDatagram(client.fd(), hello, Address(loopback, server.port()), {}, 0x2)
                    .value_or(false));
    ASSERT_TRUE(Readable(server.fd()));
    std::vector<uint8_t> buf(2048);
    auto got = ReceiveDatagram(server.fd(), buf);
    ASSERT_TRUE(got && got->has_value());
    EXPECT_EQ((*got)->ecn, 0x2);

    ASSERT_TRUE(SendDatagram(server.fd(), hello, (*got)->from, (*got)->local, 0x1).value_or(false));
    ASSERT_TRUE(Readable(client.fd()));
    auto back = ReceiveDatagram(client.fd(), buf);
    ASSERT_TRUE(back && back->has_value());
    EXPECT_EQ((*back)->ecn, 0x1);
  }
}

}  // namespace
}  // namespace platform::os
