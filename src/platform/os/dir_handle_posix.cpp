// Folder handles on Linux: an O_PATH folder descriptor, and openat2 with
// RESOLVE_BENEATH so the kernel refuses every way out of the folder while
// following links that stay in.
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "platform/os/dir_handle.h"

namespace platform::os {
namespace {

// A short retry budget for EAGAIN, which the kernel gives when a concurrent
// rename makes it unable to prove that `..` stayed beneath the folder.
constexpr int kMaxAttempts = 8;

Error openError(int err, const char* op, const std::string& relative) {
  if (err == EXDEV) {
    return Error(std::string(op) + " " + relative + ": path escapes from parent",
                 ErrorKind::kPermission, err);
  }
  return Error::FromErrno(err, op, relative);
}

// Opens relative beneath dir_fd; the descriptor or the platform's error.
Result<int> openBeneath(int dir_fd, const std::string& relative, uint64_t flags, const char* op) {
  // The kernel would stop at an embedded NUL and open a different path.
  if (relative.find('\0') != std::string::npos) return Fail(openError(EINVAL, op, relative));
  struct open_how how = {};
  how.flags = flags | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  for (int attempt = 1;; ++attempt) {
    long fd = ::syscall(SYS_openat2, dir_fd, relative.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    int err = errno;
    if (err == EINTR || (err == EAGAIN && attempt < kMaxAttempts)) continue;
    return Fail(openError(err, op, relative));
  }
}

}  // namespace

Result<DirHandle> DirHandle::Open(const std::string& path) {
  if (path.find('\0') != std::string::npos) return Fail(Error::FromErrno(EINVAL, "open", path));
  int fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::FromErrno(errno, "open", path));
  return DirHandle(fd, path);
}

DirHandle::DirHandle(DirHandle&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

DirHandle& DirHandle::operator=(DirHandle&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

DirHandle::~DirHandle() {
  if (fd_ >= 0) ::close(fd_);
}

Result<FileInfo> DirHandle::StatBeneath(const std::string& relative) const {
  auto probe = openBeneath(fd_, relative, O_PATH, "stat");
  if (!probe) return Fail(probe.error());
  File file(*probe, relative);
  return file.Stat();
}

Result<File> DirHandle::OpenBeneath(const std::string& relative) const {
  auto fd = openBeneath(fd_, relative, O_RDONLY | O_NOCTTY | O_NONBLOCK, "open");
  if (!fd) return Fail(fd.error());
  return File(*fd, relative);
}

}  // namespace platform::os
