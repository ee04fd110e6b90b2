/*
 * Implements the shared Windows helpers: UTF-8 and UTF-16 conversion through the system conversion
 * calls, a table from Windows error codes to errno values, and FILETIME to Unix-nanosecond
 * conversion. CodeError and LastError build an errno-style error when the table has a match and
 * otherwise fall back to the system's own message text, trimmed and lowercased by SystemText.
 */
#include "platform/os/win32.h"

#include <cerrno>

namespace platform::os::win32 {

std::wstring Widen(std::string_view utf8) {
  if (utf8.empty()) return {};
  // The first call, with no output buffer, returns the length needed; the second fills a string of
  // exactly that size, so no terminator is appended.
  int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string Narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  int n = ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr,
                                0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n,
                        nullptr, nullptr);
  return out;
}

int ErrnoFromCode(DWORD code) {
  // Codes not listed return 0, which sends CodeError to the system's message text instead.
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_INVALID_NAME:  // a name no folder could hold cannot exist
      return ENOENT;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_PRIVILEGE_NOT_HELD:
      return EACCES;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_DIR_NOT_EMPTY:
      return ENOTEMPTY;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_INVALID_PARAMETER:
      return EINVAL;
    case ERROR_TOO_MANY_OPEN_FILES:
      return EMFILE;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_NOT_SAME_DEVICE:
      return EXDEV;
    case ERROR_CANT_RESOLVE_FILENAME:
      return ELOOP;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
      return EPIPE;
    case ERROR_TIMEOUT:
    case WAIT_TIMEOUT:
      return ETIMEDOUT;
    default:
      return 0;
  }
}

namespace {

std::string SystemText(DWORD code) {
  wchar_t* buf = nullptr;
  DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_DEFAULT), reinterpret_cast<wchar_t*>(&buf), 0,
      nullptr);
  // FormatMessageW allocates buf itself, so it is released with LocalFree; a failed lookup leaves
  // n at zero and text empty.
  std::string text = n > 0 ? Narrow(std::wstring_view(buf, n)) : "";
  if (buf != nullptr) ::LocalFree(buf);
  // The system's text ends with a full stop and a line break; ours do not.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.' ||
                           text.back() == ' ')) {
    text.pop_back();
  }
  // An unknown code, or text made only of trimmed characters, gives for example "windows error
  // 1234".
  if (text.empty()) return "windows error " + std::to_string(code);
  // Lowercases the first letter to match errno wording, but not when a second capital follows, so
  // an acronym such as "RPC" keeps its case while "The file..." becomes "the file...".
  if (text[0] >= 'A' && text[0] <= 'Z' && !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

}  // namespace

Error CodeError(DWORD code, std::string_view op, std::string_view path) {
  if (int err = ErrnoFromCode(code); err != 0) return Error::FromErrno(err, op, path);
  std::string msg(op);
  // Only this overload inserts the path, as "op path: reason"; an empty path gives "op: reason".
  if (!path.empty()) msg.append(" ").append(path);
  return Error(msg + ": " + SystemText(code));
}

Error CodeError(DWORD code, std::string_view op) {
  if (int err = ErrnoFromCode(code); err != 0) return Error::FromErrno(err, op);
  return Error(std::string(op) + ": " + SystemText(code));
}

Error LastError(std::string_view op, std::string_view path) {
  return CodeError(::GetLastError(), op, path);
}

Error LastError(std::string_view op) { return CodeError(::GetLastError(), op); }

int64_t UnixNanos(const FILETIME& ft) {
  // 100 ns ticks between 1601-01-01 and 1970-01-01.
  constexpr int64_t kEpochTicks = 116444736000000000;
  // Joins the two 32-bit halves into one tick count; moments before 1970 give negative results.
  int64_t ticks = (int64_t{ft.dwHighDateTime} << 32) | ft.dwLowDateTime;
  return (ticks - kEpochTicks) * 100;
}

FILETIME Now() {
  FILETIME ft;
  ::GetSystemTimePreciseAsFileTime(&ft);
  return ft;
}

}  // namespace platform::os::win32
