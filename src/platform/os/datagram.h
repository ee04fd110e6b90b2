// Datagram (UDP) socket services beyond what Asio offers: socket buffer
// sizes, and sending and receiving one datagram together with the local
// address it came to and its ECN bits, which a QUIC endpoint needs on a
// socket bound to every interface.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "platform/base/error.h"

namespace platform::os {

// The buffer sizes a socket has, in bytes, as the system reports them.
struct DatagramBuffers {
  int receive = 0;
  int send = 0;
};

// Grows fd's receive and send buffers toward want bytes each: beyond the
// system's ceiling where the process is allowed to, else as far as the
// ceiling lets. Never fails: a refused size leaves the buffer as it was.
// Returns the sizes in effect afterwards.
DatagramBuffers GrowDatagramBuffers(int fd, int want);

// Asks the system to report, with each datagram received on fd, the local
// address it was sent to and its ECN bits; ipv6 is the socket's family.
// Best effort: a datagram without them reports none.
void ReportDatagramInfo(int fd, bool ipv6);

// A socket address and its length.
struct SocketAddress {
  sockaddr_storage addr{};
  socklen_t len = 0;  // 0: none
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&addr); }
};

struct ReceivedDatagram {
  size_t size = 0;
  SocketAddress from;
  SocketAddress local;  // where it was sent to; len 0 when not reported
  uint8_t ecn = 0;      // the two ECN bits of the IP header
};

// Reads one waiting datagram from the non-blocking socket fd into buf;
// nullopt when none waits. A datagram longer than buf is dropped and the
// next one read. Errors keep the platform's wording ("recvmsg: ...").
Result<std::optional<ReceivedDatagram>> ReceiveDatagram(int fd, std::span<uint8_t> buf);

// Sends data as one datagram to `to` on the non-blocking socket fd, from
// the local address `from` when its len is not 0, with the ECN bits ecn.
// False when the socket's send buffer is full (nothing was sent).
Result<bool> SendDatagram(int fd, std::span<const uint8_t> data, const SocketAddress& to,
                          const SocketAddress& from, uint8_t ecn);

}  // namespace platform::os
