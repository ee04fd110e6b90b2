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

// Makes a socket about to be bound as a listener the owner of its port. On
// POSIX the port may be bound again while closed connections still linger
// on it; on Windows, where a shared port could be bound over by another
// program and its connections taken, no other socket may bind it.
void ClaimListeningPort(NativeSocket s);

// Closes a socket.
void CloseSocket(NativeSocket s);

}  // namespace platform::os
