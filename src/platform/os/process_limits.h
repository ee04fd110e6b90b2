// Process resource limits that servers adjust.
#pragma once

#include <cstddef>

namespace platform::os {

// Raises the soft limit of open files to the hard limit, so that a server
// can hold thousands of connections. Best effort; safe to call repeatedly.
void RaiseOpenFileLimit();

// The number of files the process may have open (the soft limit); 0 when
// unknown or unlimited.
size_t OpenFileLimit();

}  // namespace platform::os
