// Process resource limits that servers adjust.
#pragma once

namespace platform::os {

// Raises the soft limit of open files to the hard limit, so that a server
// can hold thousands of connections. Best effort; safe to call repeatedly.
void RaiseOpenFileLimit();

}  // namespace platform::os
