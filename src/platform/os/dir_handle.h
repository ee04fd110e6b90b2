// A handle on a folder beneath which paths are opened: every way out (`..`
// above it, absolute paths, links leading outside) is refused, so a folder
// swapped for a link after it was opened cannot redirect later opens. Links
// whose target stays inside the folder are followed, relative or absolute.
// The POSIX implementation is dir_handle_posix.cpp (openat2 beneath the
// folder); dir_handle_windows.cpp opens one component at a time relative
// to the folder's handle and follows links and junctions by hand.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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

  // The path the handle was opened with, for messages.
  const std::string& path() const { return path_; }

  // Status of relative beneath the folder, links inside it followed; never
  // blocks on a pipe or device. An escape fails with kPermission,
  // "stat <relative>: path escapes from parent"; more than 40 links on the
  // way fail with "stat <relative>: too many levels of symbolic links".
  Result<FileInfo> StatBeneath(const std::string& relative) const;
  // Opens relative beneath the folder for reading, non-blocking so a file
  // swapped for a pipe cannot hang it; the caller checks what it got.
  // Failures as for StatBeneath, with "open" for "stat".
  Result<File> OpenBeneath(const std::string& relative) const;

 private:
  DirHandle(int fd, std::string path, std::vector<std::string> anchors)
      : fd_(fd), path_(std::move(path)), anchors_(std::move(anchors)) {}
  Result<int> openAt(const std::string& relative, uint64_t flags, const char* op) const;
  Result<std::string> resolveLinks(const std::string& relative, const char* op) const;
  bool stripAnchor(const std::string& target, std::vector<std::string>& rest) const;

  int fd_ = -1;
  std::string path_;
  // Absolute names of the folder (as opened, and as the system names it)
  // that an absolute link target must begin with to stay inside.
  std::vector<std::string> anchors_;
};

}  // namespace platform::os
