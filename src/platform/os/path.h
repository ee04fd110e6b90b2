// Lexical path rules of the host (never touching the file system). The POSIX
// rules live in path_posix.cpp, the Windows rules (drive letters, UNC
// shares, both separators) in path_windows.cpp.
#pragma once

#include <string>
#include <string_view>

namespace platform::os {

extern const char kPathSeparator;  // '/' on POSIX, '\\' on Windows

// Whether path is absolute by the host's rules ("/..." on POSIX; a drive, a
// colon and a separator, or two separators, on Windows).
bool IsAbsPath(std::string_view path);
// Lexical cleaning: '/' turned into the separator, runs of separators folded,
// "." elements dropped, ".." resolved against the element before it (dropped
// at the root), no trailing separator except on a bare root; "" gives ".".
std::string CleanPath(std::string_view path);
// The same cleaning with '/' as the separator whatever the host: for names
// that are not host paths, such as archive member names.
std::string CleanSlash(std::string_view path);
// CleanPath's core, shared by both systems' forms: the elements of path
// (split wherever is_sep says) without empty and "." elements, each ".."
// folded into the element before it (dropped above a root when rooted),
// joined with sep; no leading separator.
std::string CleanElements(std::string_view path, bool rooted, bool (*is_sep)(char), char sep);
// '/' to the host separator and back.
std::string FromSlash(std::string_view path);
std::string ToSlash(std::string_view path);
// Joins with the separator and cleans; empty elements are skipped.
std::string JoinPath(std::string_view a, std::string_view b);
// All but the last element ("." when there is no separator, the root for a
// root child), and the last element.
std::string DirName(std::string_view path);
std::string BaseName(std::string_view path);

}  // namespace platform::os
