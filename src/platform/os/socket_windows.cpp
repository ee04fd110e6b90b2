/*
 * Implements the socket services over Winsock handles: WSAPoll for readiness, an exclusive address
 * claim for listening ports, closesocket to release.
 */
#include "platform/os/socket.h"

#include <winsock2.h>

#include <vector>

namespace platform::os {

bool WaitReadable(std::span<const NativeSocket> sockets, std::chrono::milliseconds limit) {
  std::vector<WSAPOLLFD> fds;
  fds.reserve(sockets.size());
  for (NativeSocket s : sockets) fds.push_back({static_cast<SOCKET>(s), POLLRDNORM, 0});
  // There is no retry loop here; an error return of -1 gives false, the same answer as a time-out,
  // since only a positive count means ready.
  int n = ::WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), static_cast<INT>(limit.count()));
  return n > 0;
}

void ClaimListeningPort(NativeSocket s) {
  BOOL on = TRUE;
  (void)::setsockopt(static_cast<SOCKET>(s), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                     reinterpret_cast<const char*>(&on), sizeof on);
}

void CloseSocket(NativeSocket s) { ::closesocket(static_cast<SOCKET>(s)); }

}  // namespace platform::os
