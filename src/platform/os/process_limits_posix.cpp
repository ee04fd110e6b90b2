/*
 * Reads and raises the RLIMIT_NOFILE soft limit through getrlimit and setrlimit.
 */
#include <sys/resource.h>

#include <mutex>

#include "platform/os/process_limits.h"

namespace platform::os {

void RaiseOpenFileLimit() {
  // call_once makes later calls no-ops, so the raise is tried once per process even when it fails.
  static std::once_flag once;
  std::call_once(once, [] {
    struct rlimit lim;
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
    lim.rlim_cur = lim.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &lim);
  });
}

size_t OpenFileLimit() {
  struct rlimit lim;
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return 0;
  return static_cast<size_t>(lim.rlim_cur);
}

}  // namespace platform::os
