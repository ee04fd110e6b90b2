// Frame patterns and the only way source files are opened: relative to a
// granted root folder, through a handle that cannot leave it.
#pragma once

#include <cstdint>
#include <string>

#include "platform/error.h"
#include "platform/file.h"

namespace roots {

// The relative path of one frame of pattern (see the pattern rules).
platform::Result<std::string> FormatFrame(const std::string& pattern, int64_t frame);

// An open handle on a root folder; paths resolve beneath it only, links
// included. Move-only; closed on destruction.
class RootHandle {
 public:
  // Fails as the platform reports it (missing, not a folder, no access).
  static platform::Result<RootHandle> Open(const std::string& root_path);
  RootHandle(RootHandle&&) noexcept;
  RootHandle& operator=(RootHandle&&) noexcept;
  RootHandle(const RootHandle&) = delete;
  RootHandle& operator=(const RootHandle&) = delete;
  ~RootHandle();
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

 private:
  RootHandle(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::string path_;
};

// Opens relative (with '/' separators) beneath root_path for reading.
platform::Result<platform::File> OpenGranted(const std::string& root_path,
                                             const std::string& relative);

// Package-internal, exposed for Resolve and the tests.
platform::Status validateRelative(const std::string& relative);
platform::Result<platform::File> openRegular(const RootHandle& root, const std::string& relative);

}  // namespace roots
