#include <errno.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <sys/socket.h>

#include <cstring>

#include "platform/os/datagram.h"

namespace platform::os {
namespace {

int BufferSize(int fd, int option) {
  int size = 0;
  socklen_t len = sizeof size;
  if (::getsockopt(fd, SOL_SOCKET, option, &size, &len) != 0) return 0;
  return size;
}

// The privileged option ignores the system's ceiling; the plain one is
// clamped to it, so asking for more than allowed still grows the buffer.
void GrowBuffer(int fd, int forced, int plain, int want) {
  if (BufferSize(fd, plain) >= want) return;
  if (::setsockopt(fd, SOL_SOCKET, forced, &want, sizeof want) == 0) return;
  (void)::setsockopt(fd, SOL_SOCKET, plain, &want, sizeof want);
}

void EnableOption(int fd, int level, int option) {
  int on = 1;
  (void)::setsockopt(fd, level, option, &on, sizeof on);
}

bool IsMappedIPv4(const sockaddr_storage& a) {
  if (a.ss_family != AF_INET6) return false;
  return IN6_IS_ADDR_V4MAPPED(&reinterpret_cast<const sockaddr_in6&>(a).sin6_addr);
}

// The local address and ECN bits the control messages of msg report.
void ReadControl(msghdr& msg, ReceivedDatagram& d) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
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
      local.sin6_scope_id = info.ipi6_ifindex;
      d.local.len = sizeof(sockaddr_in6);
    } else if ((c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TOS) ||
               (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_TCLASS)) {
      // IP_TOS arrives as one byte, IPV6_TCLASS as an int.
      unsigned value = c->cmsg_len >= CMSG_LEN(sizeof(int))
                           ? static_cast<unsigned>(*reinterpret_cast<int*>(CMSG_DATA(c)))
                           : *CMSG_DATA(c);
      d.ecn = static_cast<uint8_t>(value & 0x3);
    }
  }
}

}  // namespace

DatagramBuffers GrowDatagramBuffers(int fd, int want) {
  GrowBuffer(fd, SO_RCVBUFFORCE, SO_RCVBUF, want);
  GrowBuffer(fd, SO_SNDBUFFORCE, SO_SNDBUF, want);
  return {BufferSize(fd, SO_RCVBUF), BufferSize(fd, SO_SNDBUF)};
}

void ReportDatagramInfo(int fd, bool ipv6) {
  // An IPv6 socket that also takes IPv4 reports IPv4 datagrams' ECN bits
  // through the IPv4 option.
  EnableOption(fd, IPPROTO_IP, IP_RECVTOS);
  if (ipv6) {
    EnableOption(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO);
    EnableOption(fd, IPPROTO_IPV6, IPV6_RECVTCLASS);
  } else {
    EnableOption(fd, IPPROTO_IP, IP_PKTINFO);
  }
}

Result<std::optional<ReceivedDatagram>> ReceiveDatagram(int fd, std::span<uint8_t> buf) {
  for (;;) {
    ReceivedDatagram d;
    iovec iov{buf.data(), buf.size()};
    alignas(cmsghdr) char control[256];
    msghdr msg{};
    msg.msg_name = &d.from.addr;
    msg.msg_namelen = sizeof d.from.addr;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(fd, &msg, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
      return Fail(Error::FromErrno(errno, "recvmsg"));
    }
    if (msg.msg_flags & MSG_TRUNC) continue;  // larger than any packet we take
    d.size = static_cast<size_t>(n);
    d.from.len = msg.msg_namelen;
    ReadControl(msg, d);
    return d;
  }
}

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
  msg.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  size_t used = 0;
  if (from.len != 0 && from.addr.ss_family == AF_INET) {
    in_pktinfo info{};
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
  int tos = ecn & 0x3;
  c->cmsg_level = v6 ? IPPROTO_IPV6 : IPPROTO_IP;
  c->cmsg_type = v6 ? IPV6_TCLASS : IP_TOS;
  c->cmsg_len = CMSG_LEN(sizeof tos);
  std::memcpy(CMSG_DATA(c), &tos, sizeof tos);
  used += CMSG_SPACE(sizeof tos);
  msg.msg_controllen = used;
  for (;;) {
    if (::sendmsg(fd, &msg, 0) >= 0) return true;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
    return Fail(Error::FromErrno(errno, "sendmsg"));
  }
}

}  // namespace platform::os
