// Datagrams of a QUIC client that starts handshakes and never finishes
// them, made in-process with ngtcp2: what a hostile or lost peer sends; and
// a UDP socket to send them and hand-made ones from.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <vector>

namespace testing_util {

// A client's first Initial packet (QUIC v1, padded to 1200 bytes) for a
// new connection with fresh random connection IDs; empty when ngtcp2 could
// not make one.
std::vector<uint8_t> ClientInitial();

// A UDP socket on 127.0.0.1 that sends to one port.
class UdpPeer {
 public:
  explicit UdpPeer(int port) : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0)) {
    to_.sin_family = AF_INET;
    to_.sin_port = htons(static_cast<uint16_t>(port));
    to_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  }
  ~UdpPeer() { ::close(fd_); }
  UdpPeer(const UdpPeer&) = delete;
  UdpPeer& operator=(const UdpPeer&) = delete;

  // False when the datagram could not be sent whole.
  bool Send(const std::vector<uint8_t>& datagram) {
    return ::sendto(fd_, datagram.data(), datagram.size(), 0,
                    reinterpret_cast<const sockaddr*>(&to_),
                    sizeof to_) == static_cast<ssize_t>(datagram.size());
  }
  // The next datagram that arrives within timeout; empty when none does.
  std::vector<uint8_t> Receive(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return {};
    std::vector<uint8_t> buf(65536);
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return buf;
  }

 private:
  int fd_;
  sockaddr_in to_{};
};

}  // namespace testing_util
