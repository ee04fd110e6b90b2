// Helpers shared by the *_windows.cpp files of platform/os only: text
// between UTF-8 (the system's own strings) and the UTF-16 of the wide
// Windows calls, and Windows error codes in the platform's wording.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace platform::os::win32 {

// UTF-8 to UTF-16; invalid bytes become U+FFFD.
std::wstring Widen(std::string_view utf8);
// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
std::string Narrow(std::wstring_view utf16);

// The errno value closest to a Windows error code, 0 when none is close.
int ErrnoFromCode(DWORD code);
// "op path: reason" for a Windows error code: the errno wording and kind
// where one matches, so that messages and kinds read as on POSIX; the
// system's own text otherwise.
Error CodeError(DWORD code, std::string_view op, std::string_view path);
Error CodeError(DWORD code, std::string_view op);
// CodeError of GetLastError().
Error LastError(std::string_view op, std::string_view path);
Error LastError(std::string_view op);

// A handle closed on destruction. Move-only.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  Handle(Handle&& other) noexcept : h_(other.release()) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }

  HANDLE get() const { return h_; }
  bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  HANDLE release() {
    HANDLE h = h_;
    h_ = INVALID_HANDLE_VALUE;
    return h;
  }
  void reset(HANDLE h = INVALID_HANDLE_VALUE) {
    if (valid()) ::CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_ = INVALID_HANDLE_VALUE;
};

// Nanoseconds since the Unix epoch of a FILETIME (100 ns ticks since 1601).
int64_t UnixNanos(const FILETIME& ft);
// The FILETIME of the current moment.
FILETIME Now();

}  // namespace platform::os::win32
