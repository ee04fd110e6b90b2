/*
 * Keeps source-file opens inside a granted root in two stages. validateRelative checks the path as
 * text, then openRegular opens it through a directory handle and requires a regular file both
 * before and after the open. The string-root OpenGranted validates before opening the root, then
 * hands over to the handle overload, which validates again so that its own callers are checked
 * too.
 */
#include <string>

#include "platform/os/path.h"
#include "roots/granted.h"

namespace roots {


platform::Status validateRelative(const std::string& relative) {
  if (relative.empty() || platform::os::IsAbsPath(relative)) {
    return platform::Fail("path must be relative to its granted root",
                          platform::ErrorKind::kInvalid);
  }
  // Only the check uses the cleaned form; callers open the path as given.
  std::string cleaned = platform::os::CleanPath(relative);
  // The separator is part of the prefix, so a name like "..data" is not taken for a climb out of
  // the root.
  std::string up = std::string("..") + platform::os::kPathSeparator;
  if (cleaned == "." || cleaned == ".." || cleaned.starts_with(up)) {
    return platform::Fail("path escapes its granted root", platform::ErrorKind::kInvalid);
  }
  return {};
}

platform::Result<platform::os::File> OpenGranted(const std::string& root_path,
                                                 const std::string& relative) {
  // The path is checked before the root is touched.
  if (auto ok = validateRelative(platform::os::FromSlash(relative)); !ok) {
    return platform::Fail(ok.error());
  }
  auto root = platform::os::DirHandle::Open(root_path);
  if (!root) return platform::Fail(root.error());
  return OpenGranted(*root, relative);
}

platform::Result<platform::os::File> OpenGranted(const platform::os::DirHandle& root,
                                                 const std::string& relative) {
  std::string native = platform::os::FromSlash(relative);
  if (auto ok = validateRelative(native); !ok) return platform::Fail(ok.error());
  return openRegular(root, native);
}

platform::Result<platform::os::File> openRegular(const platform::os::DirHandle& root,
                                                const std::string& relative) {
  // StatBeneath runs first, so a folder or other non-regular entry is refused without being
  // opened.
  auto info = root.StatBeneath(relative);
  if (!info) return platform::Fail(info.error());
  if (!info->is_regular) return platform::Fail("source is not a regular file");
  auto file = root.OpenBeneath(relative);
  if (!file) return platform::Fail(file.error());
  // The entry may have been swapped since the status was taken.
  auto opened = file->Stat();
  if (!opened || !opened->is_regular) {
    return platform::Fail("source is not a readable regular file");
  }
  return file;
}

}  // namespace roots
