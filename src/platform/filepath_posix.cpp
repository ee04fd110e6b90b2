/*
 * POSIX path helpers in which '/' is the only separator. Clean reduces a path by text alone,
 * without touching the file system. Join builds on Clean, IsAbs only checks for a leading '/', and
 * FromSlash and ToSlash return the text unchanged.
 */
#include <vector>

#include "platform/filepath.h"

namespace platform::filepath {

const char kSeparator = '/';

bool IsAbs(std::string_view path) { return !path.empty() && path[0] == '/'; }

std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    // '..' drops the last kept element. With nothing to drop it stays in a relative path
    // ("../a/.." gives "..") and vanishes at the root ("/.." gives "/").
    if (elem == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out.push_back('/');
    out.append(parts[k]);
  }
  return out.empty() ? "." : out;
}

std::string FromSlash(std::string_view path) { return std::string(path); }
std::string ToSlash(std::string_view path) { return std::string(path); }

std::string Join(std::string_view a, std::string_view b) {
  // Both empty gives "", not the "." that Clean("") returns.
  if (a.empty()) return b.empty() ? "" : Clean(b);
  if (b.empty()) return Clean(a);
  std::string joined(a);
  joined.push_back('/');
  joined.append(b);
  return Clean(joined);
}

}  // namespace platform::filepath
