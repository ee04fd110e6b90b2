// Host-independent path rules.
#include <vector>

#include "platform/os/path.h"

namespace platform::os {

std::string CleanElements(std::string_view path, bool rooted, bool (*is_sep)(char), char sep) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = i;
    while (j < path.size() && !is_sep(path[j])) ++j;
    std::string_view elem = path.substr(i, j - i);
    // Steps past the separator. After the last element i becomes size + 1, which ends the loop, so
    // a trailing separator adds no empty element.
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // A ".." drops the element before it unless that is a kept "..". With nothing to drop, a
      // rooted path loses it and a relative path keeps it, so "a/../../b" gives "../b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out;
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out.push_back(sep);
    out.append(parts[k]);
  }
  return out;
}

std::string CleanSlash(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::string out = CleanElements(path, rooted, [](char c) { return c == '/'; }, '/');
  // CleanElements never puts a leading separator, so the root is added back here; "/", "/.." and
  // "//" all give "/".
  if (rooted) return "/" + out;
  return out.empty() ? "." : out;
}

}  // namespace platform::os
