/*
 * Maps the leading command words of the argument list to one command function and hands it the
 * remaining words. The word version is handled before any route and prints the build revision.
 * Otherwise the route table is scanned in order, and the first route whose words are a prefix of
 * args wins, so each command receives only its own flags.
 */
#include "cli/run.h"

#include <cstdio>
#include <string_view>

#include "cli/commands.h"
#include "cli/source_revision.h"

namespace cli {
namespace {

constexpr const char* kUsage =
    "usage: tarnoval-edge <version|agent run|agent status|agent stop|agent roots "
    "add|list|remove|agent submit|relay serve|relay gateway|proof serve|proof "
    "verify|saas verify|probe>";

using Command = platform::Status (*)(const Args&);

struct Route {
  std::vector<std::string_view> words;
  Command command;
};

// The complete table of command words; matching is exact and case-sensitive.
const std::vector<Route>& Routes() {
  static const std::vector<Route> routes = {
      {{"agent", "run"}, AgentRun},
      {{"agent", "status"}, AgentStatus},
      {{"agent", "stop"}, AgentStop},
      {{"agent", "roots", "add"}, AgentRootsAdd},
      {{"agent", "roots", "list"}, AgentRootsList},
      {{"agent", "roots", "remove"}, AgentRootsRemove},
      {{"agent", "submit"}, AgentSubmit},
      {{"relay", "serve"}, RelayServe},
      {{"relay", "gateway"}, RelayGateway},
      {{"proof", "serve"}, ProofServe},
      {{"proof", "verify"}, ProofVerify},
      {{"saas", "verify"}, SaasVerify},
      {{"probe"}, Probe},
  };
  return routes;
}

// A prefix test: args {"agent","roots","add","--root","x"} matches the three-word route, because
// only route.words.size() leading words are compared and the rest are ignored.
bool Matches(const Route& route, const std::vector<std::string>& args) {
  if (args.size() < route.words.size()) return false;
  for (size_t i = 0; i < route.words.size(); ++i) {
    if (args[i] != route.words[i]) return false;
  }
  return true;
}

}  // namespace

platform::Status Run(const std::vector<std::string>& args) {
  if (!args.empty() && args[0] == "version") {
    std::printf("tarnoval-edge %s\n", SourceRevision());
    std::fflush(stdout);
    return {};
  }
  for (const auto& route : Routes()) {
    if (Matches(route, args)) {
      // Drops the matched words, so in that example the command receives {"--root","x"}.
      return route.command(Args(args.begin() + static_cast<std::ptrdiff_t>(route.words.size()),
                                args.end()));
    }
  }
  // Also reached for empty args, since every route has at least one word.
  return platform::Fail(kUsage);
}

}  // namespace cli
