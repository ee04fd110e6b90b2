// A handle on a folder beneath which paths are opened: the kernel refuses
// every way out (`..` above it, absolute paths, links leading outside), so a
// folder swapped for a link after it was opened cannot redirect later opens.
// The POSIX implementation is dir_handle_posix.cpp.
#pragma once

#include <string>

#include "platform/base/error.h"
#include "platform/os/file.h"

namespace platform::os {

class DirHandle {
 public:
  // Opens the folder at path; fails as the platform reports it (missing, not
  // a folder, no access).
  static Result<DirHandle> Open(const std::string& path);
  DirHandle(DirHandle&& other) noexcept;
  DirHandle& operator=(DirHandle&& other) noexcept;
  DirHandle(const DirHandle&) = delete;
  DirHandle& operator=(const DirHandle&) = delete;
  ~DirHandle();

  // The path the handle was opened with, for messages only.
  const std::string& path() const { return path_; }

  // Status of relative beneath the folder, links inside it followed; never
  // blocks on a pipe or device. An escape fails with kPermission,
  // "stat <relative>: path escapes from parent".
  Result<FileInfo> StatBeneath(const std::string& relative) const;
  // Opens relative beneath the folder for reading, non-blocking so a file
  // swapped for a pipe cannot hang it; the caller checks what it got.
  Result<File> OpenBeneath(const std::string& relative) const;

 private:
  DirHandle(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::string path_;
};

}  // namespace platform::os
