/*
 * Windows start-up: arguments come from the wide command line through win32::Narrow, and the
 * standard streams switch to binary mode.
 */
#include "platform/os/program.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>
#include <shellapi.h>

#include <cstdio>

#include "platform/os/win32.h"

namespace platform::os {

std::vector<std::string> ProgramArguments(int argc, char** argv) {
  int n = 0;
  LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  // If the wide command line cannot be split, the ANSI argv is used instead.
  if (wide == nullptr) {
    if (argc < 1) return {};
    return {argv + 1, argv + argc};
  }
  std::vector<std::string> args;
  // Starting at 1 skips the program name, as argv + 1 does.
  for (int i = 1; i < n; ++i) args.push_back(win32::Narrow(wide[i]));
  ::LocalFree(wide);
  return args;
}

void UseBinaryStandardStreams() {
  for (FILE* stream : {stdin, stdout, stderr}) (void)::_setmode(::_fileno(stream), _O_BINARY);
}

}  // namespace platform::os
