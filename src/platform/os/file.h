// File-system services. The POSIX implementation is file_posix.cpp, the
// Windows one file_windows.cpp. Errors keep the platform's wording,
// "op path: reason", and the not-found kind.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/io.h"

namespace platform::os {

struct FileInfo {
  bool is_regular = false;
  bool is_dir = false;
  int64_t size = 0;
  int64_t mtime_ns = 0;  // modification time, nanoseconds since the Unix epoch
  uint32_t mode = 0;     // permission bits
};

// An open file descriptor; closed on destruction. Move-only.
class File : public Reader, public Writer, public ReaderAt {
 public:
  File() = default;
  explicit File(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() override;

  static Result<File> OpenRead(const std::string& path);
  // Opens an existing file for reading and writing.
  static Result<File> OpenReadWrite(const std::string& path);
  // Creates or truncates with the given mode.
  static Result<File> Create(const std::string& path, uint32_t mode = 0600);
  // Fails with kAlreadyExists when path exists.
  static Result<File> CreateExclusive(const std::string& path, uint32_t mode = 0600);
  // Opens for appending, creating with mode when missing.
  static Result<File> OpenAppend(const std::string& path, uint32_t mode = 0600);
  // Creates a new file in dir named pattern with its last "*" replaced by a
  // random string (appended when there is none); exclusive, mode 0600.
  // IsTempName tells such names apart.
  static Result<File> CreateTemp(const std::string& dir, std::string_view pattern);

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

  // Reads up to buf.size() bytes; 0 means end of file.
  Result<size_t> Read(std::span<char> buf) override;
  // Reads at an offset without moving the file position; safe from several
  // threads at once.
  Result<size_t> ReadAt(std::span<char> buf, int64_t offset) override;
  // Writes everything or fails.
  Status Write(std::string_view data) override;
  Status Sync();
  // Asks the system to start writing the given bytes to the device now,
  // without waiting for them; a hint that a later Sync then finds them
  // written (a no-op where the system has no such call). Durability still
  // comes only from Sync.
  Status StartWriteback(int64_t offset, int64_t length);
  Result<FileInfo> Stat() const;
  Status Chmod(uint32_t mode);
  Result<int64_t> Seek(int64_t offset, int whence);
  Status Close();

 private:
  int fd_ = -1;
  std::string path_;
};

// Writes to a file from its start and has the system start writing each
// step of bytes to the device as soon as they are written, instead of
// letting them wait in memory until a Sync writes them all at once: a long
// write then overlaps with the device's work, and the Sync at its end
// waits only for the last step. Write failures are returned; a refused
// writeback hint is not a failure.
class WriteBehindWriter : public Writer {
 public:
  explicit WriteBehindWriter(File& file, int64_t step = 8 << 20) : file_(file), step_(step) {}
  Status Write(std::string_view data) override;

 private:
  File& file_;
  int64_t step_;
  int64_t written_ = 0;  // bytes written so far
  int64_t started_ = 0;  // bytes whose writeback has been started
};

Result<std::string> ReadFile(const std::string& path);

struct ReplaceOptions {
  uint32_t mode = 0600;  // the mode path has after the replace
  // Name of the temporary sibling in path's folder. Empty: a fresh random
  // name, created exclusively, so concurrent writers never share one. Given:
  // that file, created or truncated, for a file whose writers are serialised
  // and whose format fixes the name.
  std::string temp_name;
};

// The step of WriteFileAtomic that failed, for callers that word each
// failure their own way.
enum class ReplaceStep {
  kWrite,   // creating, writing, flushing or closing the temporary file
  kMode,    // setting its mode
  kRename,  // moving it over path
};

// Replaces path atomically: writes data to a temporary sibling, flushes it,
// sets the mode, renames it over path and flushes the folder, so readers see
// the old or the new content whole, even after a crash. The temporary file
// is removed on every failure; a failed replace leaves path as it was. The
// error keeps the platform's wording; when failed_step is given it receives
// the step that failed. A folder flush failure is not reported: the new
// content is in place by then.
Status WriteFileAtomic(const std::string& path, std::string_view data,
                       const ReplaceOptions& options = {}, ReplaceStep* failed_step = nullptr);
// Creates dir and missing parents with mode; an existing folder is fine.
Status MkdirAll(const std::string& dir, uint32_t mode);
Result<FileInfo> Stat(const std::string& path);   // follows links
Result<FileInfo> Lstat(const std::string& path);  // does not
Status Rename(const std::string& from, const std::string& to);
Status Remove(const std::string& path);  // a missing file is an error
Status RemoveAll(const std::string& path);
// The entry names of folder dir ("." and ".." left out), in byte order.
Result<std::vector<std::string>> ReadDirNames(const std::string& dir);
// Whether File::CreateTemp could have given name for pattern.
bool IsTempName(std::string_view name, std::string_view pattern);
// Removes the regular files directly in folder dir whose names satisfy match
// and returns their names in byte order. Nothing inside dir is followed
// through a link: links, folders and other entries stay, and an entry swapped
// for a link after it was examined is removed itself, never its target. A
// file that vanishes meanwhile is skipped. Opening or listing dir, or a
// removal, fails as the platform reports it (kinds kept); files removed
// before a failure stay removed.
Result<std::vector<std::string>> RemoveFilesIf(const std::string& dir,
                                               const std::function<bool(std::string_view)>& match);
Status Chmod(const std::string& path, uint32_t mode);
// Sets the access and modification times of path to now.
Status Touch(const std::string& path);
// Flushes a file or folder to stable storage by path.
Status SyncPath(const std::string& path);

// An advisory exclusive lock between processes, held until destruction
// (flock on POSIX, a sharing mode on the folder on Windows). Only holders of such locks are excluded; readers and
// writers that take none are not.
class FileLock {
 public:
  FileLock() = default;
  FileLock(FileLock&&) noexcept = default;
  FileLock& operator=(FileLock&&) noexcept = default;
  // Blocks until the lock on the existing folder dir is held. The lock sits
  // on the folder itself, so it leaves no file behind; a missing folder fails
  // with kNotFound.
  static Result<FileLock> AcquireDir(const std::string& dir);

 private:
  explicit FileLock(File file) : file_(std::move(file)) {}
  File file_;
};

// Removes a file when the guard goes away, whatever the way out; for
// temporary and spool files that must never outlive their request.
class RemoveOnExit {
 public:
  explicit RemoveOnExit(std::string path) : path_(std::move(path)) {}
  ~RemoveOnExit() { (void)Remove(path_); }
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;

 private:
  std::string path_;
};

}  // namespace platform::os
