// Windows has no per-process limit of open sockets or file handles for a
// server to raise; only the C runtime's descriptor table is bounded, and
// the program uses handles, not descriptors, for its files and sockets.
#include "platform/os/process_limits.h"

namespace platform::os {

void RaiseOpenFileLimit() {}

size_t OpenFileLimit() { return 0; }

}  // namespace platform::os
