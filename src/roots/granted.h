// Frame patterns and the only way source files are opened: relative to a
// granted root folder, through a handle that cannot leave it.
#pragma once

#include <cstdint>
#include <string>

#include "platform/base/error.h"
#include "platform/os/dir_handle.h"
#include "platform/os/file.h"

namespace roots {

// The relative path of one frame of pattern (see the pattern rules).
platform::Result<std::string> FormatFrame(const std::string& pattern, int64_t frame);

// Opens relative (with '/' separators) beneath root_path for reading,
// through a root handle of its own.
platform::Result<platform::os::File> OpenGranted(const std::string& root_path,
                                                 const std::string& relative);
// The same through an open root handle, so that every file of one piece of
// work comes from the one folder the handle holds, even if the path of that
// folder is meanwhile given to another.
platform::Result<platform::os::File> OpenGranted(const platform::os::DirHandle& root,
                                                 const std::string& relative);

// Package-internal, exposed for Resolve and the tests.
platform::Status validateRelative(const std::string& relative);
platform::Result<platform::os::File> openRegular(const platform::os::DirHandle& root, const std::string& relative);

}  // namespace roots
