// Root handles on Linux: an O_PATH folder descriptor, and openat2 with
// RESOLVE_BENEATH so the kernel refuses every way out of the folder (`..`,
// absolute paths, links leading outside) while following links that stay in.
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "roots/granted.h"

namespace roots {
namespace {

// A short retry budget for EAGAIN, which the kernel gives when a concurrent
// rename makes it unable to prove that `..` stayed beneath the root.
constexpr int kMaxAttempts = 8;

platform::Error openError(int err, const char* op, const std::string& relative) {
  if (err == EXDEV) {
    return platform::Error(std::string(op) + " " + relative + ": path escapes from parent",
                           platform::ErrorKind::kPermission, err);
  }
  return platform::Error::FromErrno(err, op, relative);
}

// Opens relative beneath root; the descriptor or the platform's error.
platform::Result<int> openBeneath(int root_fd, const std::string& relative, uint64_t flags,
                                  const char* op) {
  // The kernel would stop at an embedded NUL and open a different path.
  if (relative.find('\0') != std::string::npos) {
    return platform::Fail(openError(EINVAL, op, relative));
  }
  struct open_how how = {};
  how.flags = flags | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  for (int attempt = 1;; ++attempt) {
    long fd = ::syscall(SYS_openat2, root_fd, relative.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    int err = errno;
    if (err == EINTR || (err == EAGAIN && attempt < kMaxAttempts)) continue;
    return platform::Fail(openError(err, op, relative));
  }
}

}  // namespace

platform::Result<RootHandle> RootHandle::Open(const std::string& root_path) {
  int fd = ::open(root_path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return platform::Fail(platform::Error::FromErrno(errno, "open", root_path));
  return RootHandle(fd, root_path);
}

RootHandle::RootHandle(RootHandle&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

RootHandle& RootHandle::operator=(RootHandle&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

RootHandle::~RootHandle() {
  if (fd_ >= 0) ::close(fd_);
}

platform::Result<platform::File> openRegular(const RootHandle& root, const std::string& relative) {
  // Status through an O_PATH descriptor: never blocks on a pipe or device.
  auto probe = openBeneath(root.fd(), relative, O_PATH, "stat");
  if (!probe) return platform::Fail(probe.error());
  struct stat st;
  int stat_rc = ::fstat(*probe, &st);
  int stat_err = errno;
  ::close(*probe);
  if (stat_rc != 0) return platform::Fail(platform::Error::FromErrno(stat_err, "stat", relative));
  if (!S_ISREG(st.st_mode)) return platform::Fail("source is not a regular file");

  // O_NONBLOCK keeps a file swapped for a pipe since the probe from hanging
  // the open; the check below refuses it.
  auto fd = openBeneath(root.fd(), relative, O_RDONLY | O_NOCTTY | O_NONBLOCK, "open");
  if (!fd) return platform::Fail(fd.error());
  platform::File file(*fd, relative);
  if (::fstat(file.fd(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return platform::Fail("source is not a readable regular file");
  }
  return file;
}

}  // namespace roots
