// Loopback sockets for tests that need a port with a known behaviour.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>

namespace testing_util {

// A TCP socket on 127.0.0.1 at a port the system picked; closed with the
// object.
class LoopbackSocket {
 public:
  enum class Mode {
    // Connections are queued for whoever accepts on fd(); none is taken
    // otherwise.
    kListen,
    // Bound, never listening: connections to the port are refused. The system
    // hands the port to no other socket, except one that asks to share it
    // (SO_REUSEADDR) and binds it by number: so a server that cannot be told
    // to use port 0 can be given this one.
    kRefuse,
  };
  explicit LoopbackSocket(Mode mode);  // throws std::runtime_error on failure
  ~LoopbackSocket();
  LoopbackSocket(const LoopbackSocket&) = delete;
  LoopbackSocket& operator=(const LoopbackSocket&) = delete;

  int fd() const { return fd_; }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A TCP connection to 127.0.0.1:port, or -1 when refused; the caller closes it.
int ConnectLoopback(int port);

// A plain socket client for what curl cannot do: silence, half requests,
// pipelining, hanging up mid-body, a request sent before the server takes
// it. Every read has a time limit.
class RawConn {
 public:
  explicit RawConn(int port) : fd_(ConnectLoopback(port)), connected_(fd_ >= 0) {}
  ~RawConn() { Close(); }
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  bool connected() const { return connected_; }
  // Sends what the peer takes; stops at the first failure.
  void Send(std::string_view data);
  // Everything until the peer closes, or until timeout.
  std::string ReadUntilClose(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // True when the peer closed within timeout.
  bool ClosedWithin(std::chrono::milliseconds timeout);
  // One answer framed by Content-Length.
  std::string ReadResponse(bool head_request = false,
                           std::chrono::milliseconds timeout = std::chrono::seconds(5));
  void Close();

 private:
  // >0 bytes read, 0 closed, -1 timeout or error.
  ssize_t ReadSome(std::string& out, std::chrono::steady_clock::time_point end);

  int fd_ = -1;
  bool connected_ = false;
  std::string pending_;
};

// The body of a whole answer as RawConn read it.
std::string BodyOf(const std::string& response);

}  // namespace testing_util
