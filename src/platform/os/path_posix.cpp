/*
 * POSIX form of the host path rules. Here '/' is the only separator, so CleanPath defers to
 * CleanSlash and the slash conversions return the path as it is.
 */
#include "platform/os/path.h"

namespace platform::os {

const char kPathSeparator = '/';

bool IsAbsPath(std::string_view path) { return !path.empty() && path[0] == '/'; }

std::string CleanPath(std::string_view path) { return CleanSlash(path); }

std::string FromSlash(std::string_view path) { return std::string(path); }
std::string ToSlash(std::string_view path) { return std::string(path); }

std::string JoinPath(std::string_view a, std::string_view b) {
  // An empty side is skipped rather than joined, so ("", "") gives "" rather than "." and ("a",
  // "") gives "a".
  if (a.empty()) return b.empty() ? "" : CleanPath(b);
  if (b.empty()) return CleanPath(a);
  std::string joined(a);
  joined.push_back('/');
  joined.append(b);
  return CleanPath(joined);
}

std::string DirName(std::string_view path) {
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // A root child such as "/a" keeps the root as its directory.
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

std::string BaseName(std::string_view path) {
  // The path is not cleaned first, so a trailing slash counts: "a/b/" gives base "" and directory
  // "a/b".
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace platform::os
