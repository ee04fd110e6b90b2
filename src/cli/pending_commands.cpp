// Commands whose roles are not built yet answer with a clear error.
#include "cli/commands.h"

namespace cli {
namespace {
platform::Status NotBuilt(const char* name) {
  return platform::Fail(std::string(name) + " is not available in this build");
}
}  // namespace

platform::Status AgentRun(const Args&) { return NotBuilt("agent run"); }
platform::Status AgentStatus(const Args&) { return NotBuilt("agent status"); }
platform::Status AgentStop(const Args&) { return NotBuilt("agent stop"); }
platform::Status AgentSubmit(const Args&) { return NotBuilt("agent submit"); }
platform::Status RelayServe(const Args&) { return NotBuilt("relay serve"); }
platform::Status RelayGateway(const Args&) { return NotBuilt("relay gateway"); }
platform::Status ProofServe(const Args&) { return NotBuilt("proof serve"); }
platform::Status ProofVerify(const Args&) { return NotBuilt("proof verify"); }
platform::Status SaasVerify(const Args&) { return NotBuilt("saas verify"); }
platform::Status Probe(const Args&) { return NotBuilt("probe"); }

}  // namespace cli
