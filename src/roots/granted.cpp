#include <string>

#include "platform/filepath.h"
#include "roots/granted.h"

namespace roots {

namespace filepath = platform::filepath;

platform::Status validateRelative(const std::string& relative) {
  if (relative.empty() || filepath::IsAbs(relative)) {
    return platform::Fail("path must be relative to its granted root",
                          platform::ErrorKind::kInvalid);
  }
  // Only the check uses the cleaned form; callers open the path as given.
  std::string cleaned = filepath::Clean(relative);
  std::string up = std::string("..") + filepath::kSeparator;
  if (cleaned == "." || cleaned == ".." || cleaned.starts_with(up)) {
    return platform::Fail("path escapes its granted root", platform::ErrorKind::kInvalid);
  }
  return {};
}

platform::Result<platform::File> OpenGranted(const std::string& root_path,
                                             const std::string& relative) {
  std::string native = filepath::FromSlash(relative);
  if (auto ok = validateRelative(native); !ok) return platform::Fail(ok.error());
  auto root = RootHandle::Open(root_path);
  if (!root) return platform::Fail(root.error());
  return openRegular(*root, native);
}

}  // namespace roots
