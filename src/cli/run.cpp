#include "cli/run.h"

#include <cstdio>

#include "cli/source_revision.h"

namespace cli {

platform::Status Run(const std::vector<std::string>& args) {
  if (!args.empty() && args[0] == "version") {
    std::printf("tarnoval-edge %s\n", SourceRevision());
    return {};
  }
  return platform::Fail(
      "usage: tarnoval-edge <version|agent run|agent status|agent stop|agent roots "
      "add|list|remove|agent submit|relay serve|relay gateway|proof serve|proof "
      "verify|saas verify|probe>");
}

}  // namespace cli
