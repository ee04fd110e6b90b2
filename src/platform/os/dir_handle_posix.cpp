// Folder handles on Linux: an O_PATH folder descriptor, and openat2 with
// RESOLVE_BENEATH so the kernel refuses every way out of the folder while
// following relative links that stay in. The kernel refuses absolute links
// too, even those pointing inside; such a path is resolved here one
// component at a time, each opened beneath the folder without following
// links, so the folder's own absolute name only decides which inside path
// an absolute link means, never whether something outside is reached.
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "platform/os/dir_handle.h"
#include "platform/os/path.h"

namespace platform::os {
namespace {

// A short retry budget for EAGAIN, which the kernel gives when a concurrent
// rename makes it unable to prove that `..` stayed beneath the folder.
constexpr int kMaxAttempts = 8;
// Links followed while resolving one path, as the kernel allows.
constexpr int kMaxLinkHops = 40;

Error openError(int err, const char* op, const std::string& relative) {
  if (err == EXDEV) {
    return Error(std::string(op) + " " + relative + ": path escapes from parent",
                 ErrorKind::kPermission, err);
  }
  return Error::FromErrno(err, op, relative);
}

// Opens path beneath dir_fd with the given resolve rules; the descriptor or
// the raw errno.
Result<int> openat2Beneath(int dir_fd, const std::string& path, uint64_t flags, uint64_t resolve) {
  struct open_how how = {};
  how.flags = flags | O_CLOEXEC;
  how.resolve = resolve;
  for (int attempt = 1;; ++attempt) {
    long fd = ::syscall(SYS_openat2, dir_fd, path.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    int err = errno;
    if (err == EINTR || (err == EAGAIN && attempt < kMaxAttempts)) continue;
    return Fail(Error::FromErrno(err, "openat2"));
  }
}

// The elements of a slash path; a trailing slash leaves a final empty
// element, which demands a folder.
std::vector<std::string> splitPath(const std::string& path) {
  std::vector<std::string> parts;
  size_t at = 0;
  while (at <= path.size()) {
    size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    parts.push_back(path.substr(at, end - at));
    at = end + 1;
  }
  return parts;
}

std::string joinPath(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : "/") + p;
  return out.empty() ? "." : out;
}

// The absolute names of the folder behind fd: path made absolute and
// cleaned, and the name the system gives the open folder when it differs.
std::vector<std::string> anchorsOf(int fd, const std::string& path) {
  std::vector<std::string> anchors;
  if (IsAbsPath(path)) {
    anchors.push_back(CleanPath(path));
  } else if (char cwd[PATH_MAX]; ::getcwd(cwd, sizeof cwd) != nullptr) {
    anchors.push_back(JoinPath(cwd, path));
  }
  char real[PATH_MAX];
  std::string proc = "/proc/self/fd/" + std::to_string(fd);
  ssize_t n = ::readlink(proc.c_str(), real, sizeof real);
  if (n > 0 && real[0] == '/' && static_cast<size_t>(n) < sizeof real) {
    std::string name(real, static_cast<size_t>(n));
    if (anchors.empty() || anchors.front() != name) anchors.push_back(std::move(name));
  }
  return anchors;
}

}  // namespace

Result<DirHandle> DirHandle::Open(const std::string& path) {
  if (path.find('\0') != std::string::npos) return Fail(Error::FromErrno(EINVAL, "open", path));
  int fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::FromErrno(errno, "open", path));
  return DirHandle(fd, path, anchorsOf(fd, path));
}

DirHandle::DirHandle(DirHandle&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      anchors_(std::move(other.anchors_)) {}

DirHandle& DirHandle::operator=(DirHandle&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    anchors_ = std::move(other.anchors_);
  }
  return *this;
}

DirHandle::~DirHandle() {
  if (fd_ >= 0) ::close(fd_);
}

// Opens relative beneath the folder: the kernel's resolution first, and by
// hand when it refused a way out that may be an absolute link inside.
Result<int> DirHandle::openAt(const std::string& relative, uint64_t flags, const char* op) const {
  // The kernel would stop at an embedded NUL and open a different path.
  if (relative.find('\0') != std::string::npos) return Fail(openError(EINVAL, op, relative));
  auto fd = openat2Beneath(fd_, relative, flags, RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS);
  if (fd) return fd;
  // An absolute path is refused whatever it names; only links may be.
  if (fd.error().sys_errno() != EXDEV || IsAbsPath(relative)) {
    return Fail(openError(fd.error().sys_errno(), op, relative));
  }
  auto resolved = resolveLinks(relative, op);
  if (!resolved) return Fail(resolved.error());
  // No link is left to follow; one that appears meanwhile is refused.
  fd = openat2Beneath(fd_, *resolved, flags, RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS);
  if (!fd) return Fail(openError(fd.error().sys_errno(), op, relative));
  return fd;
}

// Walks relative element by element beneath the folder, following each link
// (up to kMaxLinkHops), and gives the path it leads to with no link left on
// the way. `..` above the folder, and a link whose target leaves it, fail as
// an escape.
Result<std::string> DirHandle::resolveLinks(const std::string& relative, const char* op) const {
  std::deque<std::string> todo;
  for (auto& part : splitPath(relative)) todo.push_back(std::move(part));
  std::vector<std::string> done;  // beneath the folder, none of them a link
  bool want_folder = false;
  int hops = 0;
  while (!todo.empty()) {
    std::string part = std::move(todo.front());
    todo.pop_front();
    want_folder = false;
    if (part.empty() || part == ".") {
      want_folder = todo.empty();
      continue;
    }
    if (part == "..") {
      if (done.empty()) return Fail(openError(EXDEV, op, relative));
      done.pop_back();
      want_folder = todo.empty();
      continue;
    }
    done.push_back(std::move(part));
    auto probe = openat2Beneath(fd_, joinPath(done), O_PATH | O_NOFOLLOW,
                                RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS);
    if (!probe) return Fail(openError(probe.error().sys_errno(), op, relative));
    struct stat st {};
    char target[PATH_MAX];
    ssize_t n = -1;
    int err = 0;
    if (::fstat(*probe, &st) != 0) {
      err = errno;
    } else if (S_ISLNK(st.st_mode)) {
      n = ::readlinkat(*probe, "", target, sizeof target);
      if (n < 0) err = errno;
    }
    ::close(*probe);
    if (err != 0) return Fail(openError(err, op, relative));
    if (n < 0) continue;  // not a link
    if (++hops > kMaxLinkHops || static_cast<size_t>(n) >= sizeof target) {
      return Fail(openError(ELOOP, op, relative));
    }
    if (n == 0) return Fail(openError(ENOENT, op, relative));
    done.pop_back();
    std::string link(target, static_cast<size_t>(n));
    std::vector<std::string> rest;
    if (link.front() == '/') {
      if (!stripAnchor(link, rest)) return Fail(openError(EXDEV, op, relative));
      done.clear();
    } else {
      rest = splitPath(link);
    }
    todo.insert(todo.begin(), rest.begin(), rest.end());
  }
  std::string path = joinPath(done);
  return want_folder ? path + "/" : path;
}

// Whether the absolute link target begins with one of the folder's absolute
// names; rest gets the elements after it.
bool DirHandle::stripAnchor(const std::string& target, std::vector<std::string>& rest) const {
  std::vector<std::string> parts = splitPath(target.substr(1));
  for (const std::string& anchor : anchors_) {
    std::vector<std::string> prefix;
    for (auto& p : splitPath(anchor.substr(1))) {
      if (!p.empty()) prefix.push_back(std::move(p));
    }
    size_t matched = 0;
    size_t i = 0;
    for (; i < parts.size() && matched < prefix.size(); ++i) {
      if (parts[i].empty() || parts[i] == ".") continue;
      if (parts[i] != prefix[matched]) break;
      ++matched;
    }
    if (matched == prefix.size()) {
      rest.assign(parts.begin() + static_cast<std::ptrdiff_t>(i), parts.end());
      return true;
    }
  }
  return false;
}

Result<FileInfo> DirHandle::StatBeneath(const std::string& relative) const {
  auto probe = openAt(relative, O_PATH, "stat");
  if (!probe) return Fail(probe.error());
  File file(*probe, relative);
  return file.Stat();
}

Result<File> DirHandle::OpenBeneath(const std::string& relative) const {
  auto fd = openAt(relative, O_RDONLY | O_NOCTTY | O_NONBLOCK, "open");
  if (!fd) return Fail(fd.error());
  return File(*fd, relative);
}

}  // namespace platform::os
