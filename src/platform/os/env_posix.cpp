/*
 * Implements the process services of env.h with libc calls, reporting the OS as linux. Variables
 * are read and changed through getenv, setenv and unsetenv, and the config folder is derived from
 * them. The user name is looked up in the password database by real user id. Failures carry the
 * failing call's errno.
 */
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "platform/os/env.h"
#include "platform/os/file.h"

namespace platform::os {

std::optional<std::string> Getenv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

Status SetEnv(const std::string& name, const std::optional<std::string>& value) {
  int rc = value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
  if (rc != 0) return Fail(Error::FromErrno(errno, "setenv", name));
  return {};
}

Result<std::string> UserConfigDir() {
  auto xdg = Getenv("XDG_CONFIG_HOME");
  if (xdg && !xdg->empty()) {
    // An empty value counts as unset; a relative one is refused rather than falling back to $HOME.
    if ((*xdg)[0] != '/') return Fail("path in $XDG_CONFIG_HOME is relative");
    return *xdg;
  }
  auto home = Getenv("HOME");
  if (!home || home->empty()) return Fail("neither $XDG_CONFIG_HOME nor $HOME are defined");
  return *home + "/.config";
}

Result<std::string> Hostname() {
  char buf[HOST_NAME_MAX + 1] = {};
  // One byte less than the buffer is offered, so the zeroed last byte ends the name even when it
  // is cut short.
  if (::gethostname(buf, sizeof buf - 1) != 0) return Fail(Error::FromErrno(errno, "hostname"));
  return std::string(buf);
}

int ProcessID() { return static_cast<int>(::getpid()); }

Result<std::string> UserName() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when there is no fixed limit; 16384 bytes is used then.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw;
  struct passwd* found = nullptr;
  int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found);
  // getpwuid_r returns the error number itself instead of setting errno.
  if (rc != 0) return Fail(Error::FromErrno(rc, "user"));
  if (found == nullptr) return Fail("user: unknown user id " + std::to_string(::getuid()));
  return std::string(pw.pw_name);
}

Result<std::string> MachineID() { return ReadFile("/etc/machine-id"); }

std::string_view OSWord() { return "linux"; }

std::string_view ArchWord() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#else
  return "unknown";
#endif
}

}  // namespace platform::os
