#include "platform/filepath.h"

namespace platform::filepath {

const char kSeparator = '/';

bool IsAbs(std::string_view path) { return !path.empty() && path[0] == '/'; }

std::string Clean(std::string_view path) { return CleanSlash(path); }

std::string FromSlash(std::string_view path) { return std::string(path); }
std::string ToSlash(std::string_view path) { return std::string(path); }

std::string Join(std::string_view a, std::string_view b) {
  if (a.empty()) return b.empty() ? "" : Clean(b);
  if (b.empty()) return Clean(a);
  std::string joined(a);
  joined.push_back('/');
  joined.append(b);
  return Clean(joined);
}

}  // namespace platform::filepath
