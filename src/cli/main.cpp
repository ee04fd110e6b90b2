#include <cstdio>
#include <string>
#include <vector>

#include "cli/run.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto result = cli::Run(args);
  if (!result) {
    std::fprintf(stderr, "tarnoval-edge: %s\n", result.error().message().c_str());
    return 1;
  }
  return 0;
}
