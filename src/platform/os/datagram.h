// Datagram (UDP) socket services beyond what Asio offers: socket buffer
// sizes, and sending and receiving one datagram together with the local
// address it came to and its ECN bits, which a QUIC endpoint needs on a
// socket bound to every interface. On Windows a socket is a SOCKET handle
// carried in the int (Winsock's handles fit in 32 bits), and a run of
// datagrams is always sent and received one by one.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <sys/socket.h>
#endif

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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
// address it was sent to and its ECN bits, and to hand over a run of
// datagrams from one sender in one read where it can (see
// ReceivedDatagram::segment); ipv6 is the socket's family. Best effort: a
// datagram without them reports none.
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
  // Not 0: the read holds several datagrams of one sender back to back,
  // each segment bytes long but the last, which may be shorter.
  size_t segment = 0;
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

// The UDP addresses of host (a name or an IP literal) and port, in the
// resolver's order of preference. Errors keep the platform's wording
// ("lookup host: ...").
Result<std::vector<SocketAddress>> ResolveDatagram(const std::string& host,
                                                   const std::string& port);
// "127.0.0.1:443", "[::1]:443"; "?" for an address that cannot be written.
std::string AddressText(const SocketAddress& address);

// A non-blocking UDP socket connected to one peer: it sends to that peer
// and receives from it only, and hears of the peer's host refusing (port
// unreachable). Not thread-safe.
class ConnectedDatagram {
 public:
  static Result<std::unique_ptr<ConnectedDatagram>> Connect(const SocketAddress& peer);
  ~ConnectedDatagram();
  ConnectedDatagram(const ConnectedDatagram&) = delete;
  ConnectedDatagram& operator=(const ConnectedDatagram&) = delete;

  int fd() const { return fd_; }
  const SocketAddress& local() const { return local_; }
  const SocketAddress& peer() const { return peer_; }

  // Sends one datagram. A full send buffer drops it, as the network could.
  Status Send(std::span<const uint8_t> datagram);
  // Sends data as datagrams of segment bytes each, the last one shorter if
  // need be: in one system call where the system can split them itself
  // (at most 64 datagrams and 64 KiB in all), one by one otherwise.
  Status SendSegments(std::span<const uint8_t> data, size_t segment);
  // One waiting datagram into buf: its size, or nullopt when none waits. An
  // error the peer's host reported (port unreachable) comes back here, its
  // errno kept.
  Result<std::optional<size_t>> Receive(std::span<uint8_t> buf);
  // Whether Send or Receive failed because the peer's host refused: nothing
  // listens at that address.
  bool refused() const { return refused_; }

 private:
  ConnectedDatagram() = default;
  Error Failed(int err, std::string_view op);
  int fd_ = -1;
  bool refused_ = false;
  bool segmenting_ = true;  // the system has taken segmented sends so far
  SocketAddress local_, peer_;
};

// Lets another thread interrupt WaitReadable. Held by shared_ptr, so a late
// Wake from a context action finds it alive.
class Wakeup {
 public:
  static Result<std::shared_ptr<Wakeup>> New();
  ~Wakeup();
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;
  // Thread-safe; may be called any number of times.
  void Wake();
  int fd() const { return read_fd_; }

 private:
  Wakeup() = default;
  int read_fd_ = -1;
  int write_fd_ = -1;
};

enum class Ready { kReadable, kWoken, kTimeout };
// Waits until socket has a datagram, wakeup was woken, or deadline passed.
Result<Ready> WaitReadable(const ConnectedDatagram& socket, const Wakeup& wakeup,
                           std::chrono::steady_clock::time_point deadline);

}  // namespace platform::os
