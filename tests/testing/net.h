// Loopback sockets for tests that need a port with a known behaviour.
#pragma once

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

}  // namespace testing_util
