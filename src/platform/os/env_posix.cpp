#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "platform/os/env.h"

namespace platform::os {

std::optional<std::string> Getenv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

Result<std::string> UserConfigDir() {
  auto xdg = Getenv("XDG_CONFIG_HOME");
  if (xdg && !xdg->empty()) {
    if ((*xdg)[0] != '/') return Fail("path in $XDG_CONFIG_HOME is relative");
    return *xdg;
  }
  auto home = Getenv("HOME");
  if (!home || home->empty()) return Fail("neither $XDG_CONFIG_HOME nor $HOME are defined");
  return *home + "/.config";
}

Result<std::string> Hostname() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return Fail(Error::FromErrno(errno, "hostname"));
  return std::string(buf);
}

int ProcessID() { return static_cast<int>(::getpid()); }

}  // namespace platform::os
