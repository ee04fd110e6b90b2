// Stream socket services the libraries in use leave to their caller.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>

namespace platform::os {

// A socket as the system names it (a descriptor here, a handle elsewhere).
using NativeSocket = std::intptr_t;

// Waits up to limit for one of the connected sockets to have bytes to read,
// or to be closed or broken by its peer. True when one does; false on
// time-out.
bool WaitReadable(std::span<const NativeSocket> sockets, std::chrono::milliseconds limit);

// Closes a socket.
void CloseSocket(NativeSocket s);

}  // namespace platform::os
