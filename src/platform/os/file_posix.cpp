/*
 * Implements file.h on POSIX over raw descriptors, with every failure worded by Error::FromErrno
 * as "op path: reason". Path-taking calls refuse an embedded NUL with EINVAL, and calls that a
 * signal can interrupt are retried. All opens go through OpenWith. CreateTemp and IsTempName read
 * the same pattern split: a name is prefix, 16 lower-case hex digits, then suffix. RemoveFilesIf
 * and FileLock hold a descriptor on the folder itself, so their later steps act on the folder that
 * was opened.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <utility>

#include "platform/base/crypto.h"
#include "platform/base/strings.h"
#include "platform/os/file.h"
#include "platform/os/path.h"

namespace platform::os {
namespace {

FileInfo InfoFromStat(const struct stat& st) {
  FileInfo info;
  info.is_regular = S_ISREG(st.st_mode);
  info.is_dir = S_ISDIR(st.st_mode);
  info.size = st.st_size;
  // Seconds and nanoseconds become one count, e.g. 1 s and 500'000'000 ns give 1'500'000'000; an
  // int64 holds about 292 years on either side of the epoch.
  info.mtime_ns = int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
  // Keeps the permission, setuid, setgid and sticky bits and drops the file-type bits.
  info.mode = st.st_mode & 07777;
  return info;
}

// The kernel would stop at a NUL byte and act on a shorter path than the one
// that was checked, so such paths are refused outright.
bool HasNul(const std::string& path) { return path.find('\0') != std::string::npos; }

// Random bytes in a temporary file's name, written as twice as many
// lower-case hexadecimal digits.
constexpr size_t kTempRandomBytes = 8;

// The text before and after the last "*" of a temporary-name pattern; the
// whole pattern is the prefix when it has none.
std::pair<std::string_view, std::string_view> SplitTempPattern(std::string_view pattern) {
  // The last star splits, so "a*b*c" gives prefix "a*b" and suffix "c".
  auto star = pattern.rfind('*');
  if (star == std::string_view::npos) return {pattern, {}};
  return {pattern.substr(0, star), pattern.substr(star + 1)};
}

// The names in an open folder stream ("." and ".." left out), in byte order;
// closes the stream.
Result<std::vector<std::string>> ReadNames(DIR* d, const std::string& dir) {
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on error; only errno, cleared before each call,
    // tells them apart.
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (e == nullptr) break;
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  int err = errno;
  ::closedir(d);
  // The stream is closed before an error returns, so a failed listing keeps no descriptor open.
  if (err != 0) return Fail(Error::FromErrno(err, "readdirent", dir));
  std::sort(names.begin(), names.end());
  return names;
}

Result<File> OpenWith(const std::string& path, int flags, uint32_t mode) {
  if (HasNul(path)) return Fail(Error::FromErrno(EINVAL, "open", path));
  int fd;
  do {
    // O_CLOEXEC keeps descriptors from passing to programs this process starts; an open cut short
    // by a signal is tried again.
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(Error::FromErrno(errno, "open", path));
  return File(fd, path);
}

}  // namespace

File::File(File&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) {
  // The source gets -1, so its destructor leaves alone the descriptor now owned here.
  other.fd_ = -1;
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    // The descriptor held before is closed. Self-move is skipped, because it would close the very
    // descriptor being kept.
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

Result<File> File::OpenRead(const std::string& path) { return OpenWith(path, O_RDONLY, 0); }

Result<File> File::OpenReadWrite(const std::string& path) { return OpenWith(path, O_RDWR, 0); }

Result<File> File::Create(const std::string& path, uint32_t mode) {
  return OpenWith(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
}

Result<File> File::CreateExclusive(const std::string& path, uint32_t mode) {
  // O_EXCL makes the open fail with EEXIST when the name exists, which is what CreateTemp retries
  // on; read-write lets the caller read back what it wrote.
  return OpenWith(path, O_RDWR | O_CREAT | O_EXCL, mode);
}

Result<File> File::OpenAppend(const std::string& path, uint32_t mode) {
  // O_APPEND puts each write at the current end of file, even with other writers.
  return OpenWith(path, O_WRONLY | O_CREAT | O_APPEND, mode);
}

Result<File> File::CreateTemp(const std::string& dir, std::string_view pattern) {
  auto [prefix, suffix] = SplitTempPattern(pattern);
  for (int attempt = 0;; ++attempt) {
    // Each attempt draws a fresh name, e.g. ".cfg.*.tmp" gives ".cfg." plus 16 hex digits plus
    // ".tmp". Only a name clash retries, and after 102 attempts the last error is returned.
    std::string name = std::string(prefix) + RandomHex(kTempRandomBytes) + std::string(suffix);
    // An empty dir means the current folder.
    std::string path = JoinPath(dir.empty() ? "." : dir, name);
    auto file = CreateExclusive(path, 0600);
    if (file || !file.error().Is(ErrorKind::kAlreadyExists) || attempt > 100) return file;
  }
}

Result<size_t> File::Read(std::span<char> buf) {
  for (;;) {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return Fail(Error::FromErrno(errno, "read", path_));
  }
}

Result<size_t> File::ReadAt(std::span<char> buf, int64_t offset) {
  for (;;) {
    ssize_t n = ::pread(fd_, buf.data(), buf.size(), offset);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return Fail(Error::FromErrno(errno, "read", path_));
  }
}

Status File::Write(std::string_view data) {
  // write may take fewer bytes than asked; the loop carries on after what it took until nothing is
  // left.
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno(errno, "write", path_));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Status File::Sync() {
  if (::fsync(fd_) != 0) return Fail(Error::FromErrno(errno, "sync", path_));
  return {};
}

Status File::StartWriteback(int64_t offset, int64_t length) {
  // SYNC_FILE_RANGE_WRITE starts writeback of the range's dirty pages and returns without waiting
  // for them.
  if (::sync_file_range(fd_, offset, length, SYNC_FILE_RANGE_WRITE) != 0) {
    return Fail(Error::FromErrno(errno, "sync_file_range", path_));
  }
  return {};
}

Result<FileInfo> File::Stat() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return Fail(Error::FromErrno(errno, "stat", path_));
  return InfoFromStat(st);
}

Status File::Chmod(uint32_t mode) {
  if (::fchmod(fd_, mode) != 0) return Fail(Error::FromErrno(errno, "chmod", path_));
  return {};
}

Result<int64_t> File::Seek(int64_t offset, int whence) {
  off_t pos = ::lseek(fd_, offset, whence);
  if (pos < 0) return Fail(Error::FromErrno(errno, "seek", path_));
  return int64_t{pos};
}

Status File::Close() {
  // A second Close reports kClosed instead of closing a number that may since belong to another
  // file.
  if (fd_ < 0) return Fail(Error("close " + path_ + ": file already closed", ErrorKind::kClosed));
  int fd = fd_;
  // fd_ is cleared before close, so neither the destructor nor a later Close touches that number
  // again; an EINTR from close is not reported.
  fd_ = -1;
  if (::close(fd) != 0 && errno != EINTR) return Fail(Error::FromErrno(errno, "close", path_));
  return {};
}

Result<std::string> ReadFile(const std::string& path) {
  auto file = File::OpenRead(path);
  if (!file) return Fail(file.error());
  std::string out;
  char buf[65536];
  // Reads 64 KiB at a time until Read returns 0.
  for (;;) {
    auto n = file->Read(buf);
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

Status MkdirAll(const std::string& dir, uint32_t mode) {
  if (HasNul(dir)) return Fail(Error::FromErrno(EINVAL, "mkdir", dir));
  struct stat st;
  // An existing folder, or a link to one, is success; any other existing entry fails with ENOTDIR.
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(Error::FromErrno(ENOTDIR, "mkdir", dir));
  }
  std::string parent = DirName(dir);
  // Missing parents are made first, outermost first; the recursion stops at "/", at "." and at a
  // parent equal to dir.
  if (parent != dir && !parent.empty() && parent != "." && parent != "/") {
    if (auto s = MkdirAll(parent, mode); !s) return s;
  }
  // EEXIST is accepted because another process may make the folder between the stat and this
  // mkdir.
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) {
    return Fail(Error::FromErrno(errno, "mkdir", dir));
  }
  return {};
}

Result<FileInfo> Stat(const std::string& path) {
  if (HasNul(path)) return Fail(Error::FromErrno(EINVAL, "stat", path));
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Fail(Error::FromErrno(errno, "stat", path));
  return InfoFromStat(st);
}

Result<FileInfo> Lstat(const std::string& path) {
  if (HasNul(path)) return Fail(Error::FromErrno(EINVAL, "lstat", path));
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return Fail(Error::FromErrno(errno, "lstat", path));
  return InfoFromStat(st);
}

Status Rename(const std::string& from, const std::string& to) {
  // The error names both paths, "rename from to".
  if (HasNul(from) || HasNul(to)) return Fail(Error::FromErrno(EINVAL, "rename", from + " " + to));
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return Fail(Error::FromErrno(errno, "rename", from + " " + to));
  }
  return {};
}

Status Remove(const std::string& path) {
  if (HasNul(path)) return Fail(Error::FromErrno(EINVAL, "remove", path));
  if (::unlink(path.c_str()) == 0) return {};
  int err = errno;
  // A folder makes unlink fail with EISDIR or EPERM, so these retry as rmdir; if that fails too,
  // the unlink error is reported.
  if (err == EISDIR || err == EPERM) {
    if (::rmdir(path.c_str()) == 0) return {};
  }
  return Fail(Error::FromErrno(err, "remove", path));
}

Result<std::vector<std::string>> ReadDirNames(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Fail(Error::FromErrno(errno, "open", dir));
  return ReadNames(d, dir);
}

bool IsTempName(std::string_view name, std::string_view pattern) {
  auto [prefix, suffix] = SplitTempPattern(pattern);
  constexpr size_t kDigits = 2 * kTempRandomBytes;
  // Only the exact length matches, e.g. ".cfg.*.tmp" accepts ".cfg.0123456789abcdef.tmp", while a
  // name with one digit more or less fails here.
  if (name.size() != prefix.size() + kDigits + suffix.size()) return false;
  if (!name.starts_with(prefix) || !name.ends_with(suffix)) return false;
  return IsLowerHex(name.substr(prefix.size(), kDigits));
}

Result<std::vector<std::string>> RemoveFilesIf(const std::string& dir,
                                               const std::function<bool(std::string_view)>& match) {
  if (HasNul(dir)) return Fail(Error::FromErrno(EINVAL, "open", dir));
  // Every later step works relative to this descriptor, so the folder cannot
  // be swapped underneath the removals.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::FromErrno(errno, "open", dir));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // The stream gets its own descriptor: closing it leaves fd open.
  int listing = ::dup(fd);
  DIR* d = listing < 0 ? nullptr : ::fdopendir(listing);
  if (d == nullptr) {
    int err = errno;
    // A failed fdopendir leaves the copy open, so it is closed here, after errno was saved.
    if (listing >= 0) ::close(listing);
    return Fail(Error::FromErrno(err, "open", dir));
  }
  // All names first: removing entries while reading a folder may skip some.
  auto names = ReadNames(d, dir);
  if (!names) return Fail(names.error());

  std::vector<std::string> removed;
  for (const std::string& name : *names) {
    if (!match(name)) continue;
    struct stat st;
    // AT_SYMLINK_NOFOLLOW examines the entry itself, so a link, even to a regular file, is not
    // regular here and stays.
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // An entry gone since the listing is skipped.
      if (errno == ENOENT) continue;
      return Fail(Error::FromErrno(errno, "lstat", JoinPath(dir, name)));
    }
    if (!S_ISREG(st.st_mode)) continue;
    // unlinkat never follows a link, so a swap since fstatat costs nothing.
    if (::unlinkat(fd, name.c_str(), 0) != 0) {
      if (errno == ENOENT) continue;
      return Fail(Error::FromErrno(errno, "remove", JoinPath(dir, name)));
    }
    removed.push_back(name);
  }
  return removed;
}

Status RemoveAll(const std::string& path) {
  std::error_code ec;
  // The error_code overload reports failure instead of throwing.
  std::filesystem::remove_all(path, ec);
  if (ec) return Fail(Error::FromErrno(ec.value(), "remove", path));
  return {};
}

Status Chmod(const std::string& path, uint32_t mode) {
  if (HasNul(path)) return Fail(Error::FromErrno(EINVAL, "chmod", path));
  if (::chmod(path.c_str(), mode) != 0) return Fail(Error::FromErrno(errno, "chmod", path));
  return {};
}

Status Touch(const std::string& path) {
  if (HasNul(path)) return Fail(Error::FromErrno(EINVAL, "chtimes", path));
  // A null times argument sets both access and modification time to now.
  if (::utimensat(AT_FDCWD, path.c_str(), nullptr, 0) != 0) {
    return Fail(Error::FromErrno(errno, "chtimes", path));
  }
  return {};
}

Status SyncPath(const std::string& path) {
  if (HasNul(path)) return Fail(Error::FromErrno(EINVAL, "open", path));
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::FromErrno(errno, "open", path));
  int rc = ::fsync(fd);
  // errno is saved before close can change it.
  int err = errno;
  ::close(fd);
  if (rc != 0) return Fail(Error::FromErrno(err, "sync", path));
  return {};
}

Result<FileLock> FileLock::AcquireDir(const std::string& dir) {
  auto file = OpenWith(dir, O_RDONLY | O_DIRECTORY, 0);
  if (!file) return Fail(file.error());
  // flock waits until the lock is free, and a signal restarts the wait. The lock belongs to this
  // descriptor, so it ends when FileLock's File closes it.
  while (::flock(file->fd(), LOCK_EX) != 0) {
    if (errno != EINTR) return Fail(Error::FromErrno(errno, "lock", dir));
  }
  return FileLock(std::move(*file));
}

}  // namespace platform::os
