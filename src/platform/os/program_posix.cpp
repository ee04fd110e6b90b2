#include "platform/os/program.h"

namespace platform::os {

// POSIX hands arguments over as the bytes they are, and streams carry no
// text mode.
std::vector<std::string> ProgramArguments(int argc, char** argv) {
  if (argc < 1) return {};
  return {argv + 1, argv + argc};
}

void UseBinaryStandardStreams() {}

}  // namespace platform::os
