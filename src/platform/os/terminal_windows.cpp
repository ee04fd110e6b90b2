#include "platform/os/terminal.h"

#include <windows.h>

namespace platform::os {

// A console handle answers GetConsoleMode; a pipe, a file or NUL does not.
bool IsTerminal(StandardStream stream) {
  DWORD which = stream == StandardStream::kInput    ? STD_INPUT_HANDLE
                : stream == StandardStream::kOutput ? STD_OUTPUT_HANDLE
                                                    : STD_ERROR_HANDLE;
  HANDLE h = ::GetStdHandle(which);
  DWORD mode = 0;
  return h != nullptr && h != INVALID_HANDLE_VALUE && ::GetConsoleMode(h, &mode) != 0;
}

}  // namespace platform::os
