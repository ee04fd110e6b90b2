// UDP sockets and wake-ups of the QUIC building blocks, on POSIX sockets.
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/http/h3/quic.h"
#include "platform/net/host_port.h"

namespace platform::http::h3 {

// Looks up UDP addresses of either family, in the resolver's order. AI_NUMERICSERV requires port
// to be digits, so no service name is looked up.
Result<std::vector<PeerAddress>> Resolve(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    // EAI_SYSTEM means the real reason is in errno, not in gai_strerror.
    std::string reason = rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc);
    return Fail("lookup " + host + ": " + reason);
  }
  std::vector<PeerAddress> addresses;
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    // Entries larger than sockaddr_storage are skipped rather than copied past a.addr.
    if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    PeerAddress a;
    std::memcpy(&a.addr, ai->ai_addr, ai->ai_addrlen);
    a.len = ai->ai_addrlen;
    addresses.push_back(a);
  }
  // The list is freed only after each address has been copied into addresses.
  freeaddrinfo(found);
  if (addresses.empty()) return Fail("lookup " + host + ": no address found");
  return addresses;
}

std::string AddressText(const PeerAddress& address) {
  char host[NI_MAXHOST], port[NI_MAXSERV];
  // Numeric host and port only, so no reverse lookup is made. "?" stands in when conversion fails.
  if (getnameinfo(address.get(), address.len, host, sizeof host, port, sizeof port,
                  NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return "?";
  }
  return net::JoinHostPort(host, port);
}

Result<std::unique_ptr<UdpSocket>> UdpSocket::Connect(const PeerAddress& peer) {
  auto fail = [&](int err) { return Fail(Error::FromErrno(err, "dial udp " + AddressText(peer))); };
  int fd = socket(peer.addr.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(errno);
  // The descriptor goes into the socket before connect, so the destructor closes it on any later
  // failure.
  std::unique_ptr<UdpSocket> sock(new UdpSocket());
  sock->fd_ = fd;
  // Connecting fixes the peer, so send and recv need no address, datagrams from other sources are
  // not delivered, and port-unreachable replies surface as ECONNREFUSED.
  if (connect(fd, peer.get(), peer.len) != 0) return fail(errno);
  sockaddr_storage local{};
  socklen_t local_len = sizeof local;
  // The local address the kernel chose during connect completes the ngtcp2 path along with the
  // peer.
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0) return fail(errno);
  ngtcp2_path_storage_init(&sock->path_, reinterpret_cast<sockaddr*>(&local), local_len,
                           peer.get(), peer.len, nullptr);
  return sock;
}

UdpSocket::~UdpSocket() {
  if (fd_ >= 0) close(fd_);
}

Error UdpSocket::Failed(int err, std::string_view op) {
  // ECONNREFUSED marks refused_ before the error is returned.
  if (err == ECONNREFUSED) refused_ = true;
  return Error::FromErrno(err, op);
}

Status UdpSocket::Send(std::span<const uint8_t> datagram) {
  for (;;) {
    ssize_t n = send(fd_, datagram.data(), datagram.size(), 0);
    if (n >= 0) return {};
    if (errno == EINTR) continue;
    // A full buffer drops the datagram without an error; QUIC's loss recovery sends its content
    // again.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) return {};
    return Fail(Failed(errno, "write udp"));
  }
}

Result<std::optional<size_t>> UdpSocket::Receive(std::span<uint8_t> buf) {
  for (;;) {
    ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
    // A size of 0 is an empty datagram, while an empty optional means nothing waits.
    if (n >= 0) return std::optional<size_t>(static_cast<size_t>(n));
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<size_t>();
    return Fail(Failed(errno, "read udp"));
  }
}

Result<std::shared_ptr<Wakeup>> Wakeup::New() {
  int fds[2];
  // The pipe is non-blocking, so Wake never stalls on a full pipe, and CLOEXEC keeps it out of
  // child processes.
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

// Checking the wake-up first means it wins when both are ready. The loop goes round again when
// poll ends with neither, such as when the 60 s cap ran out before the deadline.
Result<Ready> Wait(const UdpSocket& socket, const Wakeup& wakeup, Clock::time_point deadline) {
  pollfd fds[2] = {{socket.fd(), POLLIN, 0}, {wakeup.fd(), POLLIN, 0}};
  for (;;) {
    auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return Ready::kTimeout;
    // Rounded up, so a timer is never polled for before it is due.
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    // poll takes int milliseconds, and capping at 60000 keeps a far deadline such as
    // Clock::time_point::max() from overflowing, e.g. 1.2 ms left waits 2 ms.
    int timeout = static_cast<int>(std::min<int64_t>(ms, 60000));
    int n = poll(fds, 2, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno(errno, "poll"));
    }
    if (fds[1].revents != 0) return Ready::kWoken;
    if (fds[0].revents != 0) return Ready::kReadable;
  }
}

}  // namespace platform::http::h3
