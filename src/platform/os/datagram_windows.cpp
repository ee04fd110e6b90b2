// Datagram services on Winsock. The local address and ECN bits travel as
// control messages of WSARecvMsg and WSASendMsg, as on POSIX; Windows has
// no segmentation offload the program relies on, so runs of datagrams are
// sent one by one and each read returns one datagram. The wake-up is a UDP
// socket on loopback that sends to itself, so one WSAPoll waits for both.
#include <winsock2.h>
#include <mswsock.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "platform/os/datagram.h"
#include "platform/os/win32.h"

namespace platform::os {
namespace {

// Winsock wants one WSAStartup before any other call; it stays up for the
// life of the process.
void startWinsock() {
  // call_once makes concurrent first calls safe. A startup failure is ignored, so later calls
  // report their own errors.
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    (void)::WSAStartup(MAKEWORD(2, 2), &data);
  });
}

// The int holds the SOCKET handle unchanged, relying on the header's note that Winsock handles fit
// in 32 bits.
SOCKET sock(int fd) { return static_cast<SOCKET>(fd); }

Error socketError(int code, std::string_view op) { return win32::CodeError(code, op); }

// Winsock's getsockopt takes a char pointer and an int length. As on POSIX, 0 comes back on
// failure.
int BufferSize(int fd, int option) {
  int size = 0;
  int len = sizeof size;
  if (::getsockopt(sock(fd), SOL_SOCKET, option, reinterpret_cast<char*>(&size), &len) != 0) {
    return 0;
  }
  return size;
}

// Windows has no forced variant, so want is asked for directly, and a refused size leaves the
// buffer unchanged.
void GrowBuffer(int fd, int option, int want) {
  if (BufferSize(fd, option) >= want) return;
  (void)::setsockopt(sock(fd), SOL_SOCKET, option, reinterpret_cast<const char*>(&want),
                     sizeof want);
}

// Failure is ignored, so an option this system lacks leaves that report off.
void EnableOption(int fd, int level, int option) {
  DWORD on = 1;
  (void)::setsockopt(sock(fd), level, option, reinterpret_cast<const char*>(&on), sizeof on);
}

bool IsMappedIPv4(const sockaddr_storage& a) {
  if (a.ss_family != AF_INET6) return false;
  return IN6_IS_ADDR_V4MAPPED(&reinterpret_cast<const sockaddr_in6&>(a).sin6_addr);
}

// WSARecvMsg is reached only through a pointer fetched with WSAIoctl. It is fetched once, using
// the first socket passed in, and cached for the process. If that lookup fails, fn stays null for
// good and every ReceiveDatagram fails.
LPFN_WSARECVMSG recvMsgFunction(SOCKET s) {
  static LPFN_WSARECVMSG fn = nullptr;
  static std::once_flag once;
  std::call_once(once, [s] {
    GUID guid = WSAID_WSARECVMSG;
    DWORD n = 0;
    (void)::WSAIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &guid, sizeof guid, &fn, sizeof fn,
                     &n, nullptr, nullptr);
  });
  return fn;
}

#ifndef IP_ECN
// These fallbacks apply only when the headers do not define the names.
#define IP_ECN 50
#endif
#ifndef IPV6_ECN
#define IPV6_ECN 50
#endif
#ifndef IP_RECVECN
#define IP_RECVECN 50
#endif
#ifndef IPV6_RECVECN
#define IPV6_RECVECN 50
#endif

// Decodes as on POSIX: the pktinfo messages fill local, and the ECN messages give the low two
// bits. No segment message is read, so segment stays 0.
void ReadControl(WSAMSG& msg, ReceivedDatagram& d) {
  for (WSACMSGHDR* c = WSA_CMSG_FIRSTHDR(&msg); c != nullptr; c = WSA_CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      IN_PKTINFO info;
      std::memcpy(&info, WSA_CMSG_DATA(c), sizeof info);
      auto& local = reinterpret_cast<sockaddr_in&>(d.local.addr);
      local.sin_family = AF_INET;
      local.sin_addr = info.ipi_addr;
      d.local.len = sizeof(sockaddr_in);
    } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
      IN6_PKTINFO info;
      std::memcpy(&info, WSA_CMSG_DATA(c), sizeof info);
      auto& local = reinterpret_cast<sockaddr_in6&>(d.local.addr);
      local.sin6_family = AF_INET6;
      local.sin6_addr = info.ipi6_addr;
      // The interface index goes into the scope id, which SendDatagram passes back as ipi6_ifindex
      // for a reply from this address.
      local.sin6_scope_id = info.ipi6_ifindex;
      d.local.len = sizeof(sockaddr_in6);
    } else if ((c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_ECN) ||
               (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_ECN)) {
      int value = 0;
      std::memcpy(&value, WSA_CMSG_DATA(c), std::min<size_t>(sizeof value, c->cmsg_len));
      // Only the two ECN bits are kept: a value of 3 gives ecn 3.
      d.ecn = static_cast<uint8_t>(value & 0x3);
    }
  }
}

}  // namespace

// Grows receive then send with the plain options only, then reads the sizes back.
DatagramBuffers GrowDatagramBuffers(int fd, int want) {
  startWinsock();
  GrowBuffer(fd, SO_RCVBUF, want);
  GrowBuffer(fd, SO_SNDBUF, want);
  return {BufferSize(fd, SO_RCVBUF), BufferSize(fd, SO_SNDBUF)};
}

void ReportDatagramInfo(int fd, bool ipv6) {
  startWinsock();
  // A dual-stack socket reports IPv4 datagrams through the IPv4 options.
  EnableOption(fd, IPPROTO_IP, IP_PKTINFO);
  EnableOption(fd, IPPROTO_IP, IP_RECVECN);
  // The IPv6 options are set only on IPv6 sockets, while the IPv4 ones above are set on every
  // socket.
  if (ipv6) {
    EnableOption(fd, IPPROTO_IPV6, IPV6_PKTINFO);
    EnableOption(fd, IPPROTO_IPV6, IPV6_RECVECN);
  }
}

Result<std::optional<ReceivedDatagram>> ReceiveDatagram(int fd, std::span<uint8_t> buf) {
  startWinsock();
  LPFN_WSARECVMSG recv_msg = recvMsgFunction(sock(fd));
  // Fails before reading when the extension pointer could not be fetched, using POSIX-like
  // "recvmsg:" wording.
  if (recv_msg == nullptr) return Fail(Error("recvmsg: WSARecvMsg is not available"));
  for (;;) {
    ReceivedDatagram d;
    WSABUF data{static_cast<ULONG>(buf.size()), reinterpret_cast<char*>(buf.data())};
    alignas(WSACMSGHDR) char control[256];
    WSAMSG msg{};
    msg.name = reinterpret_cast<sockaddr*>(&d.from.addr);
    msg.namelen = sizeof d.from.addr;
    msg.lpBuffers = &data;
    msg.dwBufferCount = 1;
    msg.Control = {sizeof control, control};
    DWORD n = 0;
    if (recv_msg(sock(fd), &msg, &n, nullptr, nullptr) != 0) {
      int code = ::WSAGetLastError();
      // This depends on fd being non-blocking: "nothing waiting" arrives as WSAEWOULDBLOCK and
      // maps to nullopt.
      if (code == WSAEWOULDBLOCK) return std::nullopt;
      // A port-unreachable answer to an earlier send, or a datagram too long
      // for buf: neither concerns the next datagram.
      if (code == WSAECONNRESET || code == WSAEMSGSIZE) continue;
      return Fail(socketError(code, "recvmsg"));
    }
    // A second guard, so a cut datagram is dropped whether Winsock reports it by error code or by
    // flag.
    if (msg.dwFlags & MSG_TRUNC) continue;
    // Each read returns one datagram, so n is its full size.
    d.size = n;
    d.from.len = msg.namelen;
    ReadControl(msg, d);
    return d;
  }
}

Result<bool> SendDatagram(int fd, std::span<const uint8_t> data, const SocketAddress& to,
                          const SocketAddress& from, uint8_t ecn) {
  startWinsock();
  WSABUF buf{static_cast<ULONG>(data.size()),
             reinterpret_cast<char*>(const_cast<uint8_t*>(data.data()))};
  // Sized for the larger pktinfo plus one INT, the most this function builds.
  alignas(WSACMSGHDR) char control[WSA_CMSG_SPACE(sizeof(IN6_PKTINFO)) +
                                    WSA_CMSG_SPACE(sizeof(INT))] = {};
  WSAMSG msg{};
  msg.name = const_cast<sockaddr*>(to.get());
  msg.namelen = to.len;
  msg.lpBuffers = &buf;
  msg.dwBufferCount = 1;
  // The whole buffer is offered so WSA_CMSG_FIRSTHDR and WSA_CMSG_NXTHDR find room. It is cut to
  // used before sending.
  msg.Control = {sizeof control, control};
  WSACMSGHDR* c = WSA_CMSG_FIRSTHDR(&msg);
  size_t used = 0;
  if (from.len != 0 && from.addr.ss_family == AF_INET) {
    IN_PKTINFO info{};
    // Here the source address goes in ipi_addr, where POSIX uses ipi_spec_dst.
    info.ipi_addr = reinterpret_cast<const sockaddr_in&>(from.addr).sin_addr;
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = WSA_CMSG_LEN(sizeof info);
    std::memcpy(WSA_CMSG_DATA(c), &info, sizeof info);
    used += WSA_CMSG_SPACE(sizeof info);
    c = WSA_CMSG_NXTHDR(&msg, c);
  } else if (from.len != 0 && from.addr.ss_family == AF_INET6) {
    const auto& local = reinterpret_cast<const sockaddr_in6&>(from.addr);
    IN6_PKTINFO info{};
    info.ipi6_addr = local.sin6_addr;
    // A mapped IPv4 source is not on an IPv6 link, so its scope id is not passed as an interface.
    info.ipi6_ifindex = IsMappedIPv4(from.addr) ? 0 : local.sin6_scope_id;
    c->cmsg_level = IPPROTO_IPV6;
    c->cmsg_type = IPV6_PKTINFO;
    c->cmsg_len = WSA_CMSG_LEN(sizeof info);
    std::memcpy(WSA_CMSG_DATA(c), &info, sizeof info);
    used += WSA_CMSG_SPACE(sizeof info);
    c = WSA_CMSG_NXTHDR(&msg, c);
  }
  // IPv4 destinations, mapped ones included, take the IPv4 option, as on POSIX.
  bool v6 = to.addr.ss_family == AF_INET6 && !IsMappedIPv4(to.addr);
  INT tos = ecn & 0x3;
  c->cmsg_level = v6 ? IPPROTO_IPV6 : IPPROTO_IP;
  // ECN is sent with the IP_ECN or IPV6_ECN message rather than a TOS or traffic-class byte.
  c->cmsg_type = v6 ? IPV6_ECN : IP_ECN;
  c->cmsg_len = WSA_CMSG_LEN(sizeof tos);
  std::memcpy(WSA_CMSG_DATA(c), &tos, sizeof tos);
  used += WSA_CMSG_SPACE(sizeof tos);
  msg.Control.len = static_cast<ULONG>(used);
  DWORD sent = 0;
  // One attempt with no retry loop.
  if (::WSASendMsg(sock(fd), &msg, 0, &sent, nullptr, nullptr) == 0) return true;
  int code = ::WSAGetLastError();
  // A full buffer or WSAENOBUFS gives false with nothing sent.
  if (code == WSAEWOULDBLOCK || code == WSAENOBUFS) return false;
  return Fail(socketError(code, "sendmsg"));
}

Result<std::vector<SocketAddress>> ResolveDatagram(const std::string& host,
                                                   const std::string& port) {
  startWinsock();
  ADDRINFOW hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  // As on POSIX, AI_NUMERICSERV accepts only a numeric port.
  hints.ai_flags = AI_NUMERICSERV;
  ADDRINFOW* found = nullptr;
  // Host and port are widened for the wide-character resolver.
  if (int rc = ::GetAddrInfoW(win32::Widen(host).c_str(), win32::Widen(port).c_str(), &hints,
                              &found);
      rc != 0) {
    // The resolver's return code serves as the error code, with "lookup <host>" as the operation.
    return Fail(socketError(rc, "lookup " + host));
  }
  std::vector<SocketAddress> addresses;
  for (ADDRINFOW* ai = found; ai != nullptr; ai = ai->ai_next) {
    // Entries too large for the storage are skipped. If none remain, the lookup fails below.
    if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    SocketAddress a;
    std::memcpy(&a.addr, ai->ai_addr, ai->ai_addrlen);
    a.len = static_cast<socklen_t>(ai->ai_addrlen);
    addresses.push_back(a);
  }
  ::FreeAddrInfoW(found);
  if (addresses.empty()) return Fail("lookup " + host + ": no address found");
  return addresses;
}

std::string AddressText(const SocketAddress& address) {
  startWinsock();
  char host[NI_MAXHOST], port[NI_MAXSERV];
  // Numeric only, with no reverse lookup; IPv6 is bracketed below.
  if (::getnameinfo(address.get(), address.len, host, sizeof host, port, sizeof port,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return "?";
  }
  if (address.addr.ss_family == AF_INET6) return "[" + std::string(host) + "]:" + port;
  return std::string(host) + ":" + port;
}

Result<std::unique_ptr<ConnectedDatagram>> ConnectedDatagram::Connect(const SocketAddress& peer) {
  startWinsock();
  // Errors name the peer, as on POSIX: "dial udp <address>: ...".
  auto fail = [&](int code) { return Fail(socketError(code, "dial udp " + AddressText(peer))); };
  SOCKET s = ::WSASocketW(peer.addr.ss_family, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0,
                          WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return fail(::WSAGetLastError());
  std::unique_ptr<ConnectedDatagram> conn(new ConnectedDatagram());
  conn->fd_ = static_cast<int>(s);
  conn->peer_ = peer;
  // Cleared from the start; SendSegments on this platform always sends one by one.
  conn->segmenting_ = false;
  u_long nonblocking = 1;
  // Non-blocking mode is set after creation. Failures from here on return while conn owns the
  // socket, so its destructor closes it.
  if (::ioctlsocket(s, FIONBIO, &nonblocking) != 0) return fail(::WSAGetLastError());
  // connect fixes the peer and lets the system pick the local address that getsockname reads
  // below.
  if (::connect(s, peer.get(), peer.len) != 0) return fail(::WSAGetLastError());
  SocketAddress& local = conn->local_;
  local.len = sizeof local.addr;
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&local.addr), &local.len) != 0) {
    return fail(::WSAGetLastError());
  }
  return conn;
}

ConnectedDatagram::~ConnectedDatagram() {
  if (fd_ >= 0) ::closesocket(sock(fd_));
}

Error ConnectedDatagram::Failed(int err, std::string_view op) {
  if (err == WSAECONNRESET || err == WSAECONNREFUSED) {
    // Winsock reports an ICMP port unreachable as a reset.
    refused_ = true;
    // Mapped to the errno ECONNREFUSED, so callers see the same error on both platforms.
    return Error::FromErrno(ECONNREFUSED, op);
  }
  return socketError(err, op);
}

Status ConnectedDatagram::Send(std::span<const uint8_t> datagram) {
  // One attempt. A full buffer or WSAENOBUFS drops the datagram and Send still succeeds.
  int n = ::send(sock(fd_), reinterpret_cast<const char*>(datagram.data()),
                 static_cast<int>(datagram.size()), 0);
  if (n >= 0) return {};
  int code = ::WSAGetLastError();
  if (code == WSAEWOULDBLOCK || code == WSAENOBUFS) return {};
  return Fail(Failed(code, "write udp"));
}

Status ConnectedDatagram::SendSegments(std::span<const uint8_t> data, size_t segment) {
  // For example, 3000 bytes with segment 1200 go out as 1200, 1200 and 600. The first failing Send
  // stops the run.
  for (size_t off = 0; off < data.size(); off += segment) {
    if (auto st = Send(data.subspan(off, std::min(segment, data.size() - off))); !st) return st;
  }
  return {};
}

Result<std::optional<size_t>> ConnectedDatagram::Receive(std::span<uint8_t> buf) {
  int n = ::recv(sock(fd_), reinterpret_cast<char*>(buf.data()), static_cast<int>(buf.size()), 0);
  if (n >= 0) return std::optional<size_t>(static_cast<size_t>(n));
  int code = ::WSAGetLastError();
  // The socket is non-blocking, so WSAEWOULDBLOCK means no datagram waits.
  if (code == WSAEWOULDBLOCK) return std::optional<size_t>();
  if (code == WSAEMSGSIZE) return std::optional<size_t>(buf.size());  // cut, as POSIX would
  return Fail(Failed(code, "read udp"));
}

// Binding loopback to port 0 lets the system choose a port, and getsockname reads it back into
// loop. Connecting to that same address makes Wake's send land in the socket's own queue, which
// makes it readable.
Result<std::shared_ptr<Wakeup>> Wakeup::New() {
  startWinsock();
  SOCKET s = ::WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return Fail(socketError(::WSAGetLastError(), "wakeup"));
  sockaddr_in loop{};
  loop.sin_family = AF_INET;
  loop.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof loop;
  u_long nonblocking = 1;
  if (::bind(s, reinterpret_cast<sockaddr*>(&loop), sizeof loop) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&loop), &len) != 0 ||
      ::connect(s, reinterpret_cast<sockaddr*>(&loop), sizeof loop) != 0 ||
      ::ioctlsocket(s, FIONBIO, &nonblocking) != 0) {
    // The code is read before closesocket, which could overwrite it.
    int code = ::WSAGetLastError();
    ::closesocket(s);
    return Fail(socketError(code, "wakeup"));
  }
  std::shared_ptr<Wakeup> w(new Wakeup());
  w->read_fd_ = static_cast<int>(s);
  // There is no separate write end: Wake sends on read_fd_ itself.
  w->write_fd_ = -1;
  return w;
}

// Only the one socket exists, so only read_fd_ is closed.
Wakeup::~Wakeup() { ::closesocket(sock(read_fd_)); }

void Wakeup::Wake() {
  char byte = 1;
  // A full buffer already wakes the waiter.
  (void)::send(sock(read_fd_), &byte, 1, 0);
}

Result<Ready> WaitReadable(const ConnectedDatagram& socket, const Wakeup& wakeup,
                           std::chrono::steady_clock::time_point deadline) {
  using Clock = std::chrono::steady_clock;
  // POLLRDNORM is the normal-data read event WSAPoll waits for on both sockets.
  WSAPOLLFD fds[2] = {{sock(socket.fd()), POLLRDNORM, 0}, {sock(wakeup.fd()), POLLRDNORM, 0}};
  for (;;) {
    auto left = deadline - Clock::now();
    // The wait is recomputed each pass, so a capped timeout never stretches it past deadline.
    if (left <= Clock::duration::zero()) return Ready::kTimeout;
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    // Rounded up and capped at a minute, as on POSIX: 1.2 ms left polls 2 ms.
    int timeout = static_cast<int>(std::min<int64_t>(ms, 60000));
    int n = ::WSAPoll(fds, 2, timeout);
    // There is no retry on failure; any WSAPoll error is returned.
    if (n < 0) return Fail(socketError(::WSAGetLastError(), "poll"));
    // Never drained: once woken, every later wait is woken too, as with
    // the POSIX pipe.
    if (fds[1].revents != 0) return Ready::kWoken;
    // Reached only after the wakeup check, so a wake takes priority over a ready datagram.
    if (fds[0].revents != 0) return Ready::kReadable;
  }
}

}  // namespace platform::os
