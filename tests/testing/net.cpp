/*
 * Loopback TCP helpers for tests: LoopbackSocket binds a port the system picks, ConnectLoopback
 * dials one, and RawConn reads and writes a connection by hand. Every RawConn read goes through
 * ReadSome, which waits with poll until a deadline shared by the whole call. ReadResponse keeps
 * unread bytes in pending_ so that pipelined answers come out one per call.
 */
#include "testing/net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <utility>

namespace testing_util {
namespace {

sockaddr_in Loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  return addr;
}

}  // namespace

LoopbackSocket::LoopbackSocket(Mode mode) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("socket failed");
  int on = 1;
  sockaddr_in addr = Loopback(0);
  socklen_t len = sizeof addr;
  // kRefuse sets SO_REUSEADDR before bind so a later socket may share the port. getsockname then
  // reads back the port the system picked for port 0.
  if ((mode == Mode::kRefuse &&
       ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) ||
      ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      (mode == Mode::kListen && ::listen(fd_, 16) != 0) ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd_);
    // The descriptor is closed before throwing because the destructor does not run when a
    // constructor throws.
    throw std::runtime_error("loopback socket failed");
  }
  port_ = ntohs(addr.sin_port);
}

LoopbackSocket::~LoopbackSocket() { ::close(fd_); }

int ConnectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr = Loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void RawConn::Send(std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL makes a send to a closed peer fail instead of raising SIGPIPE. After a partial
    // send, the loop sends the rest.
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

std::string RawConn::ReadUntilClose(std::chrono::milliseconds timeout) {
  std::string out;
  auto end = std::chrono::steady_clock::now() + timeout;
  // One deadline covers all the reads, so timeout bounds the whole call rather than each read.
  while (ReadSome(out, end) > 0) {
  }
  return out;
}

bool RawConn::ClosedWithin(std::chrono::milliseconds timeout) {
  std::string sink;
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    ssize_t n = ReadSome(sink, end);
    if (n == 0) return true;
    if (n < 0) return false;
  }
}

std::string RawConn::ReadResponse(bool head_request, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  size_t head_end;
  while ((head_end = pending_.find("\r\n\r\n")) == std::string::npos) {
    // When the head never completes, whatever arrived is returned and pending_ is cleared.
    if (ReadSome(pending_, end) <= 0) return std::exchange(pending_, {});
  }
  size_t length = 0;
  std::string head = pending_.substr(0, head_end);
  size_t cl = head.find("Content-Length: ");
  if (cl != std::string::npos) length = std::stoul(head.substr(cl + 16));
  // 1xx answers and answers to HEAD carry no body. For a 38-byte head and Content-Length: 5, total
  // is 38 + 4 + 5 = 47; bytes beyond that stay in pending_ for the next call.
  size_t total = head_end + 4 + (head.starts_with("HTTP/1.1 1") ? 0 : length);
  if (head_request) total = head_end + 4;
  while (pending_.size() < total) {
    if (ReadSome(pending_, end) <= 0) break;
  }
  // A body cut short by a close or a time-out is returned as far as it got.
  std::string out = pending_.substr(0, total);
  pending_.erase(0, total);
  return out;
}

void RawConn::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

ssize_t RawConn::ReadSome(std::string& out, std::chrono::steady_clock::time_point end) {
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
  // Remaining time under one millisecond counts as a time-out.
  if (left.count() <= 0) return -1;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return -1;
  char buf[65536];
  ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n > 0) out.append(buf, static_cast<size_t>(n));
  return n < 0 ? -1 : n;
}

std::string BodyOf(const std::string& response) {
  size_t at = response.find("\r\n\r\n");
  return at == std::string::npos ? "" : response.substr(at + 4);
}

}  // namespace testing_util
