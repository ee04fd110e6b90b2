/*
 * Runs the command line; any failure prints a prefixed message to standard error and exits 1.
 */
#include <cstdio>

#include "cli/run.h"
#include "platform/os/program.h"

int main(int argc, char** argv) {
  platform::os::UseBinaryStandardStreams();
  auto result = cli::Run(platform::os::ProgramArguments(argc, argv));
  if (!result) {
    std::fprintf(stderr, "tarnoval-edge: %s\n", result.error().message().c_str());
    return 1;
  }
  return 0;
}
