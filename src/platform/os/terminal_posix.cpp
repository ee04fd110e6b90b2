/*
 * Answers whether a standard stream is a terminal by mapping it to its fixed descriptor and asking
 * isatty.
 */
#include "platform/os/terminal.h"

#include <unistd.h>

namespace platform::os {

bool IsTerminal(StandardStream stream) {
  int fd = stream == StandardStream::kInput ? STDIN_FILENO
           : stream == StandardStream::kOutput ? STDOUT_FILENO
                                               : STDERR_FILENO;
  return ::isatty(fd) == 1;
}

}  // namespace platform::os
