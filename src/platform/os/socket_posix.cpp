/*
 * Implements the socket services over POSIX descriptors: poll for readiness, SO_REUSEADDR for
 * listening ports, close to release.
 */
#include "platform/os/socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace platform::os {

bool WaitReadable(std::span<const NativeSocket> sockets, std::chrono::milliseconds limit) {
  std::vector<pollfd> fds;
  fds.reserve(sockets.size());
  for (NativeSocket s : sockets) fds.push_back({static_cast<int>(s), POLLIN, 0});
  int n;
  // A signal interrupting poll makes it fail with EINTR; the wait restarts with the full limit, so
  // it may last longer than limit.
  do {
    n = ::poll(fds.data(), fds.size(), static_cast<int>(limit.count()));
  } while (n < 0 && errno == EINTR);
  return n > 0;
}

void ClaimListeningPort(NativeSocket s) {
  int on = 1;
  (void)::setsockopt(static_cast<int>(s), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
}

void CloseSocket(NativeSocket s) { ::close(static_cast<int>(s)); }

}  // namespace platform::os
