/*
 * Implements the datagram services on POSIX sockets through recvmsg and sendmsg. The local
 * address, ECN bits and segment size travel as control messages: ReadControl decodes them on
 * receipt, and SendDatagram and SendSegments build them. ReportDatagramInfo must be called on a
 * socket first, or ReceiveDatagram reports no local address or ECN bits. ConnectedDatagram keeps
 * two flags: refused_, which Failed sets and which never clears, and segmenting_, which falls to
 * one-by-one sends after the system refuses a segmented send. Wakeup is a non-blocking pipe whose
 * read end WaitReadable polls beside the socket.
 */
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "platform/os/datagram.h"

namespace platform::os {
namespace {

// Returns 0 when the query fails, so callers get a size rather than an error.
int BufferSize(int fd, int option) {
  int size = 0;
  socklen_t len = sizeof size;
  if (::getsockopt(fd, SOL_SOCKET, option, &size, &len) != 0) return 0;
  return size;
}

// The privileged option ignores the system's ceiling; the plain one is
// clamped to it, so asking for more than allowed still grows the buffer.
void GrowBuffer(int fd, int forced, int plain, int want) {
  // Checked against the plain option, which reports the size in effect. A buffer already at or
  // above want is left alone and never shrunk.
  if (BufferSize(fd, plain) >= want) return;
  // When the forced option is refused, the code falls back to the plain one, which the system
  // clamps to its ceiling.
  if (::setsockopt(fd, SOL_SOCKET, forced, &want, sizeof want) == 0) return;
  (void)::setsockopt(fd, SOL_SOCKET, plain, &want, sizeof want);
}

// Failure is ignored, so a missing option leaves that report off instead of failing setup.
void EnableOption(int fd, int level, int option) {
  int on = 1;
  (void)::setsockopt(fd, level, option, &on, sizeof on);
}

// True for an AF_INET6 address of the ::ffff:a.b.c.d form, which carries an IPv4 peer on a
// dual-stack socket.
bool IsMappedIPv4(const sockaddr_storage& a) {
  if (a.ss_family != AF_INET6) return false;
  return IN6_IS_ADDR_V4MAPPED(&reinterpret_cast<const sockaddr_in6&>(a).sin6_addr);
}

// The local address and ECN bits the control messages of msg report.
void ReadControl(msghdr& msg, ReceivedDatagram& d) {
  // Walks every control message. Each kind found overwrites its own field of d, and unlisted kinds
  // are ignored.
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo info;
      // Copied out with memcpy because control data need not be aligned for the struct.
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      // Only the family and address are set; the port stays 0 from the zeroed storage.
      auto& local = reinterpret_cast<sockaddr_in&>(d.local.addr);
      local.sin_family = AF_INET;
      local.sin_addr = info.ipi_addr;
      d.local.len = sizeof(sockaddr_in);
    } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
      in6_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      auto& local = reinterpret_cast<sockaddr_in6&>(d.local.addr);
      local.sin6_family = AF_INET6;
      local.sin6_addr = info.ipi6_addr;
      // The arriving interface index goes into the scope id, which SendDatagram later passes back
      // as ipi6_ifindex, so a reply from this address leaves by the same interface.
      local.sin6_scope_id = info.ipi6_ifindex;
      d.local.len = sizeof(sockaddr_in6);
    } else if ((c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TOS) ||
               (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_TCLASS)) {
      // IP_TOS arrives as one byte, IPV6_TCLASS as an int.
      unsigned value = c->cmsg_len >= CMSG_LEN(sizeof(int))
                           ? static_cast<unsigned>(*reinterpret_cast<int*>(CMSG_DATA(c)))
                           : *CMSG_DATA(c);
      // Keeps only the low two bits: a byte of 0x03 gives ecn 3, and 0xB8 gives 0.
      d.ecn = static_cast<uint8_t>(value & 0x3);
    } else if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
      int segment = 0;
      std::memcpy(&segment, CMSG_DATA(c), sizeof segment);
      // A non-positive size leaves segment 0, meaning the read held one datagram.
      d.segment = segment > 0 ? static_cast<size_t>(segment) : 0;
    }
  }
}

}  // namespace

// Each buffer is grown on its own. The sizes are read back afterwards, so they show what the
// system accepted, which can differ from want.
DatagramBuffers GrowDatagramBuffers(int fd, int want) {
  GrowBuffer(fd, SO_RCVBUFFORCE, SO_RCVBUF, want);
  GrowBuffer(fd, SO_SNDBUFFORCE, SO_SNDBUF, want);
  return {BufferSize(fd, SO_RCVBUF), BufferSize(fd, SO_SNDBUF)};
}

void ReportDatagramInfo(int fd, bool ipv6) {
  // An IPv6 socket that also takes IPv4 reports IPv4 datagrams' ECN bits
  // through the IPv4 option.
  EnableOption(fd, IPPROTO_IP, IP_RECVTOS);
  // One read for a run of packets saves a system call per packet.
  EnableOption(fd, SOL_UDP, UDP_GRO);
  // An IPv6 socket needs the IPv6 pktinfo and traffic-class options for native IPv6 datagrams. An
  // IPv4 socket needs only IPv4 pktinfo, since its TOS is already enabled above.
  if (ipv6) {
    EnableOption(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO);
    EnableOption(fd, IPPROTO_IPV6, IPV6_RECVTCLASS);
  } else {
    EnableOption(fd, IPPROTO_IP, IP_PKTINFO);
  }
}

// The loop moves on after an interrupted call or a dropped oversized datagram. d is rebuilt on
// each pass, so nothing from a dropped datagram carries over.
Result<std::optional<ReceivedDatagram>> ReceiveDatagram(int fd, std::span<uint8_t> buf) {
  for (;;) {
    ReceivedDatagram d;
    iovec iov{buf.data(), buf.size()};
    alignas(cmsghdr) char control[256];
    msghdr msg{};
    msg.msg_name = &d.from.addr;
    // msg_namelen is in-out: it is set to the storage size here and replaced by the sender's
    // actual address length, which becomes d.from.len.
    msg.msg_namelen = sizeof d.from.addr;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(fd, &msg, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The socket is non-blocking, so "nothing waiting" comes back as EAGAIN and maps to nullopt,
      // not to an error.
      if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
      return Fail(Error::FromErrno(errno, "recvmsg"));
    }
    if (msg.msg_flags & MSG_TRUNC) continue;  // larger than any packet we take
    // With GRO, n can span several datagrams. For example, three 1200-byte datagrams read together
    // give size 3600 and segment 1200.
    d.size = static_cast<size_t>(n);
    d.from.len = msg.msg_namelen;
    ReadControl(msg, d);
    return d;
  }
}

// Builds up to two control messages, source address then ECN, counting their space in used. The
// buffer is sized for the larger pktinfo plus one int.
Result<bool> SendDatagram(int fd, std::span<const uint8_t> data, const SocketAddress& to,
                          const SocketAddress& from, uint8_t ecn) {
  iovec iov{const_cast<uint8_t*>(data.data()), data.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_name = const_cast<sockaddr*>(to.get());
  msg.msg_namelen = to.len;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  // msg_controllen must cover the whole buffer here because CMSG_FIRSTHDR and CMSG_NXTHDR check
  // against it. It is cut to the bytes used before sending.
  msg.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  size_t used = 0;
  if (from.len != 0 && from.addr.ss_family == AF_INET) {
    in_pktinfo info{};
    // ipi_spec_dst chooses the source address, and the interface index of 0 leaves the outgoing
    // interface to routing.
    info.ipi_spec_dst = reinterpret_cast<const sockaddr_in&>(from.addr).sin_addr;
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof info);
    std::memcpy(CMSG_DATA(c), &info, sizeof info);
    used += CMSG_SPACE(sizeof info);
    c = CMSG_NXTHDR(&msg, c);
  } else if (from.len != 0 && from.addr.ss_family == AF_INET6) {
    const auto& local = reinterpret_cast<const sockaddr_in6&>(from.addr);
    in6_pktinfo info{};
    info.ipi6_addr = local.sin6_addr;
    // A mapped IPv4 source is not on an IPv6 link, so its scope id is not passed as an interface.
    info.ipi6_ifindex = IsMappedIPv4(from.addr) ? 0 : local.sin6_scope_id;
    c->cmsg_level = IPPROTO_IPV6;
    c->cmsg_type = IPV6_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof info);
    std::memcpy(CMSG_DATA(c), &info, sizeof info);
    used += CMSG_SPACE(sizeof info);
    c = CMSG_NXTHDR(&msg, c);
  }
  // IPv4 destinations, mapped ones included, take the IPv4 option.
  bool v6 = to.addr.ss_family == AF_INET6 && !IsMappedIPv4(to.addr);
  // Only the two ECN bits are set; the rest of the TOS or traffic-class byte stays 0.
  int tos = ecn & 0x3;
  c->cmsg_level = v6 ? IPPROTO_IPV6 : IPPROTO_IP;
  c->cmsg_type = v6 ? IPV6_TCLASS : IP_TOS;
  c->cmsg_len = CMSG_LEN(sizeof tos);
  std::memcpy(CMSG_DATA(c), &tos, sizeof tos);
  used += CMSG_SPACE(sizeof tos);
  // Cut to what was filled, so the system reads only the messages built above.
  msg.msg_controllen = used;
  for (;;) {
    if (::sendmsg(fd, &msg, 0) >= 0) return true;
    if (errno == EINTR) continue;
    // A full send buffer gives false rather than an error, leaving retry or drop to the caller.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
    return Fail(Error::FromErrno(errno, "sendmsg"));
  }
}

Result<std::vector<SocketAddress>> ResolveDatagram(const std::string& host,
                                                   const std::string& port) {
  // AI_NUMERICSERV makes the port digits only: "443" resolves, but a service name such as "https"
  // is rejected without a service lookup.
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    // EAI_SYSTEM means the cause is in errno rather than in the resolver's own code.
    std::string reason = rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc);
    return Fail("lookup " + host + ": " + reason);
  }
  std::vector<SocketAddress> addresses;
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    // Entries too large for the storage are skipped. If that leaves none, the lookup fails below
    // rather than returning an empty list.
    if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    SocketAddress a;
    std::memcpy(&a.addr, ai->ai_addr, ai->ai_addrlen);
    a.len = ai->ai_addrlen;
    addresses.push_back(a);
  }
  freeaddrinfo(found);
  if (addresses.empty()) return Fail("lookup " + host + ": no address found");
  return addresses;
}

std::string AddressText(const SocketAddress& address) {
  // NI_NUMERICHOST and NI_NUMERICSERV keep the text numeric, with no reverse lookup.
  char host[NI_MAXHOST], port[NI_MAXSERV];
  if (getnameinfo(address.get(), address.len, host, sizeof host, port, sizeof port,
                  NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return "?";
  }
  if (address.addr.ss_family == AF_INET6) return "[" + std::string(host) + "]:" + port;
  return std::string(host) + ":" + port;
}

// Every failure after socket creation returns while sock owns fd, so the destructor closes it.
Result<std::unique_ptr<ConnectedDatagram>> ConnectedDatagram::Connect(const SocketAddress& peer) {
  auto fail = [&](int err) { return Fail(Error::FromErrno(err, "dial udp " + AddressText(peer))); };
  int fd = socket(peer.addr.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(errno);
  std::unique_ptr<ConnectedDatagram> sock(new ConnectedDatagram());
  sock->fd_ = fd;
  sock->peer_ = peer;
  // A UDP connect sends nothing. It fixes the peer, limits recv to that peer, lets a refusal
  // surface as ECONNREFUSED and makes the system pick a local address.
  if (connect(fd, peer.get(), peer.len) != 0) return fail(errno);
  SocketAddress& local = sock->local_;
  local.len = sizeof local.addr;
  // The local address is known only after connect has made the system choose one.
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local.addr), &local.len) != 0) {
    return fail(errno);
  }
  return sock;
}

ConnectedDatagram::~ConnectedDatagram() {
  if (fd_ >= 0) close(fd_);
}

Error ConnectedDatagram::Failed(int err, std::string_view op) {
  // The flag is sticky: refused_ never returns to false for this socket.
  if (err == ECONNREFUSED) refused_ = true;
  return Error::FromErrno(err, op);
}

Status ConnectedDatagram::Send(std::span<const uint8_t> datagram) {
  for (;;) {
    ssize_t n = send(fd_, datagram.data(), datagram.size(), 0);
    if (n >= 0) return {};
    if (errno == EINTR) continue;
    // ENOBUFS is treated like a full buffer: the datagram is dropped and Send still succeeds.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) return {};
    return Fail(Failed(errno, "write udp"));
  }
}

Status ConnectedDatagram::SendSegments(std::span<const uint8_t> data, size_t segment) {
  // Data of one segment or less has nothing to split and goes through Send. So does everything
  // once segmenting_ has been cleared.
  if (segmenting_ && data.size() > segment) {
    iovec iov{const_cast<uint8_t*>(data.data()), data.size()};
    // UDP_SEGMENT takes the segment size as a 16-bit value. msg_name stays null because the socket
    // is connected.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    const auto size = static_cast<uint16_t>(segment);
    std::memcpy(CMSG_DATA(c), &size, sizeof size);
    for (;;) {
      if (sendmsg(fd_, &msg, 0) >= 0) return {};
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) return {};
      // Only these errors are taken to mean the system or device cannot segment. Any other error
      // is a real failure and leaves segmenting_ on.
      if (errno != EIO && errno != EINVAL && errno != EOPNOTSUPP && errno != ENOPROTOOPT) {
        return Fail(Failed(errno, "write udp"));
      }
      // A system or device that cannot split datagrams: send them one by one
      // from now on.
      segmenting_ = false;
      break;
    }
  }
  // For example, 3000 bytes with segment 1200 go out as 1200, 1200 and 600. The first failing Send
  // stops the run and returns its error.
  for (size_t off = 0; off < data.size(); off += segment) {
    if (auto st = Send(data.subspan(off, std::min(segment, data.size() - off))); !st) return st;
  }
  return {};
}

Result<std::optional<size_t>> ConnectedDatagram::Receive(std::span<uint8_t> buf) {
  for (;;) {
    ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
    // An empty datagram gives 0, which differs from nullopt for "none waiting". A datagram longer
    // than buf is cut to buf's size.
    if (n >= 0) return std::optional<size_t>(static_cast<size_t>(n));
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<size_t>();
    return Fail(Failed(errno, "read udp"));
  }
}

Result<std::shared_ptr<Wakeup>> Wakeup::New() {
  int fds[2];
  // Non-blocking, so Wake never blocks on a full pipe; close-on-exec keeps both ends out of child
  // processes.
  if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return Fail(Error::FromErrno(errno, "pipe"));
  std::shared_ptr<Wakeup> w(new Wakeup());
  w->read_fd_ = fds[0];
  w->write_fd_ = fds[1];
  return w;
}

Wakeup::~Wakeup() {
  close(read_fd_);
  close(write_fd_);
}

void Wakeup::Wake() {
  char byte = 1;
  // A full pipe already wakes the waiter.
  [[maybe_unused]] ssize_t n = write(write_fd_, &byte, 1);
}

// The wakeup is checked before the socket, so a wake wins when both are ready.
Result<Ready> WaitReadable(const ConnectedDatagram& socket, const Wakeup& wakeup,
                           std::chrono::steady_clock::time_point deadline) {
  using Clock = std::chrono::steady_clock;
  pollfd fds[2] = {{socket.fd(), POLLIN, 0}, {wakeup.fd(), POLLIN, 0}};
  for (;;) {
    // Recomputed on each pass, so neither an interrupted poll nor a capped timeout stretches the
    // wait past deadline.
    auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return Ready::kTimeout;
    // Rounded up, so a timer is never polled for before it is due.
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    // Capped at one minute so the count fits poll's int. A deadline 90 s away polls 60000 ms, then
    // loops and polls the remaining 30 s.
    int timeout = static_cast<int>(std::min<int64_t>(ms, 60000));
    int n = poll(fds, 2, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno(errno, "poll"));
    }
    // Any revents counts, error and hang-up flags included. This code never reads the pipe, so one
    // Wake keeps this true for later waits.
    if (fds[1].revents != 0) return Ready::kWoken;
    if (fds[0].revents != 0) return Ready::kReadable;
  }
}

}  // namespace platform::os
