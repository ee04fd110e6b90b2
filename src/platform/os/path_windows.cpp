// Windows path rules: both separators, drive letters and UNC shares. A
// volume ("D:", "\\server\share") stays in front of the cleaned rest; a
// path is absolute only with a volume and a root, so "\x" (rooted, no
// drive) and "D:x" (drive-relative) are not.
#include <vector>

#include "platform/os/path.h"

namespace platform::os {

const char kPathSeparator = '\\';

namespace {

bool IsSep(char c) { return c == '/' || c == '\\'; }

bool IsDriveLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The length of the volume name at the front of path: 2 for "D:", the
// "\\server\share" (or "\\?\..." device) prefix of a UNC path, 0 otherwise.
size_t VolumeLength(std::string_view path) {
  if (path.size() >= 2 && path[1] == ':' && IsDriveLetter(path[0])) return 2;
  if (path.size() >= 3 && IsSep(path[0]) && IsSep(path[1]) && !IsSep(path[2]) && path[2] != '.') {
    // \\server\share: the server, one separator run, then the share.
    size_t n = 2;
    while (n < path.size() && !IsSep(path[n])) ++n;
    if (n >= path.size()) return path.size();
    while (n < path.size() && IsSep(path[n])) ++n;
    if (n >= path.size()) return path.size();
    while (n < path.size() && !IsSep(path[n])) ++n;
    return n;
  }
  return 0;
}

std::string Slashed(std::string_view path) {
  std::string out(path);
  for (char& c : out) {
    if (c == '/') c = '\\';
  }
  return out;
}

}  // namespace

bool IsAbsPath(std::string_view path) {
  if (path.size() >= 2 && IsSep(path[0]) && IsSep(path[1])) return true;  // UNC or device
  return path.size() >= 3 && IsDriveLetter(path[0]) && path[1] == ':' && IsSep(path[2]);
}

std::string CleanPath(std::string_view path) {
  size_t vol_len = VolumeLength(path);
  std::string vol = Slashed(path.substr(0, vol_len));
  std::string_view rest = path.substr(vol_len);
  if (rest.empty()) {
    // A UNC share is its own root; a bare drive means its current folder.
    if (vol_len > 2) return vol + "\\";
    return vol.empty() ? "." : vol + ".";
  }
  const bool rooted = IsSep(rest[0]);
  std::string out = vol;
  if (rooted) out.push_back('\\');
  out += CleanElements(rest, rooted, IsSep, '\\');
  if (out == vol) out.push_back('.');  // "D:" and nothing after it
  return out;
}

std::string FromSlash(std::string_view path) { return Slashed(path); }

std::string ToSlash(std::string_view path) {
  std::string out(path);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return b.empty() ? "" : CleanPath(b);
  if (b.empty()) return CleanPath(a);
  std::string joined(a);
  joined.push_back('\\');
  joined.append(b);
  return CleanPath(joined);
}

namespace {

// The index of the last separator after the volume name, or npos.
size_t LastSep(std::string_view path, size_t vol_len) {
  for (size_t i = path.size(); i > vol_len; --i) {
    if (IsSep(path[i - 1])) return i - 1;
  }
  return std::string_view::npos;
}

}  // namespace

std::string DirName(std::string_view path) {
  size_t vol_len = VolumeLength(path);
  size_t sep = LastSep(path, vol_len);
  if (sep == std::string_view::npos) return vol_len == 0 ? "." : Slashed(path.substr(0, vol_len));
  if (sep == vol_len) return Slashed(path.substr(0, vol_len)) + "\\";  // a root child
  return std::string(path.substr(0, sep));
}

std::string BaseName(std::string_view path) {
  size_t vol_len = VolumeLength(path);
  size_t sep = LastSep(path, vol_len);
  return std::string(sep == std::string_view::npos ? path.substr(vol_len) : path.substr(sep + 1));
}

}  // namespace platform::os
