// One function per command: parse its options, build its objects, run. Each
// takes the arguments after its command words.
#pragma once

#include <string>
#include <vector>

#include "platform/base/error.h"

namespace cli {

using Args = std::vector<std::string>;

platform::Status AgentRun(const Args& args);
platform::Status AgentStatus(const Args& args);
platform::Status AgentStop(const Args& args);
platform::Status AgentRootsAdd(const Args& args);
platform::Status AgentRootsList(const Args& args);
platform::Status AgentRootsRemove(const Args& args);
platform::Status AgentSubmit(const Args& args);
platform::Status RelayServe(const Args& args);
platform::Status RelayGateway(const Args& args);
platform::Status ProofServe(const Args& args);
platform::Status ProofVerify(const Args& args);
platform::Status SaasVerify(const Args& args);
platform::Status Probe(const Args& args);

}  // namespace cli
