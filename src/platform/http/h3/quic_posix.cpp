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

Result<std::unique_ptr<UdpSocket>> UdpSocket::Connect(const std::string& host,
                                                      const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    std::string reason = rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc);
    return Fail("lookup " + host + ": " + reason);
  }
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> list(found, freeaddrinfo);
  std::unique_ptr<UdpSocket> sock(new UdpSocket());
  int err = EADDRNOTAVAIL;
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      err = errno;
      continue;
    }
    if (connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      err = errno;
      close(fd);
      continue;
    }
    sockaddr_storage local{};
    socklen_t local_len = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0) {
      err = errno;
      close(fd);
      continue;
    }
    sock->fd_ = fd;
    ngtcp2_path_storage_init(&sock->path_, reinterpret_cast<sockaddr*>(&local), local_len,
                             ai->ai_addr, ai->ai_addrlen, nullptr);
    return sock;
  }
  return Fail(Error::FromErrno(err, "dial udp " + net::JoinHostPort(host, port)));
}

UdpSocket::~UdpSocket() {
  if (fd_ >= 0) close(fd_);
}

Status UdpSocket::Send(std::span<const uint8_t> datagram) {
  for (;;) {
    ssize_t n = send(fd_, datagram.data(), datagram.size(), 0);
    if (n >= 0) return {};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) return {};
    return Fail(Error::FromErrno(errno, "write udp"));
  }
}

Result<std::optional<size_t>> UdpSocket::Receive(std::span<uint8_t> buf) {
  for (;;) {
    ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
    if (n >= 0) return std::optional<size_t>(static_cast<size_t>(n));
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<size_t>();
    return Fail(Error::FromErrno(errno, "read udp"));
  }
}

Result<std::shared_ptr<Wakeup>> Wakeup::New() {
  int fds[2];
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

Result<Ready> Wait(const UdpSocket& socket, const Wakeup& wakeup, Clock::time_point deadline) {
  pollfd fds[2] = {{socket.fd(), POLLIN, 0}, {wakeup.fd(), POLLIN, 0}};
  for (;;) {
    auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return Ready::kTimeout;
    // Rounded up, so a timer is never polled for before it is due.
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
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
