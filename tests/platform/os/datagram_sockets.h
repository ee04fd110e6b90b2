// The datagram tests' own UDP sockets and addresses, made with Asio so that
// they work on every system.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>

#include <chrono>
#include <cstring>
#include <span>
#include <string>

#include "platform/os/datagram.h"
#include "platform/os/socket.h"

namespace platform::os::test_udp {

namespace asio = boost::asio;

// A non-blocking UDP socket bound to every interface of family, port 0.
class Socket {
 public:
  explicit Socket(int family) : socket_(io_) {
    const auto protocol = family == AF_INET6 ? asio::ip::udp::v6() : asio::ip::udp::v4();
    boost::system::error_code ec;
    socket_.open(protocol, ec);
    if (!ec && family == AF_INET6) socket_.set_option(asio::ip::v6_only(false), ec);
    if (!ec) socket_.non_blocking(true, ec);
    if (!ec) socket_.bind(asio::ip::udp::endpoint(protocol, 0), ec);
    bound_ = !ec;
  }
  int fd() { return static_cast<int>(socket_.native_handle()); }
  bool bound() const { return bound_; }
  int port() const { return socket_.local_endpoint().port(); }

 private:
  asio::io_context io_;
  asio::ip::udp::socket socket_;
  bool bound_ = false;
};

inline SocketAddress Address(const std::string& ip, int port) {
  asio::ip::udp::endpoint ep(asio::ip::make_address(ip), static_cast<unsigned short>(port));
  SocketAddress a;
  std::memcpy(&a.addr, ep.data(), ep.size());
  a.len = static_cast<socklen_t>(ep.size());
  return a;
}

// The address alone; an IPv4 address mapped into IPv6 is written as IPv4,
// since systems differ in which form they report for a dual-stack socket.
inline std::string IPText(const SocketAddress& a) {
  asio::ip::udp::endpoint ep;
  std::memcpy(ep.data(), &a.addr, a.len);
  ep.resize(a.len);
  if (!ep.address().is_v6()) return ep.address().to_string();
  auto v6 = ep.address().to_v6();
  if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string();
  v6.scope_id(0);  // the interface a received datagram names
  return v6.to_string();
}

inline bool Readable(int fd) {
  const NativeSocket s = fd;
  return WaitReadable(std::span(&s, 1), std::chrono::seconds(5));
}

}  // namespace platform::os::test_udp
