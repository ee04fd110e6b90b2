// Placeholder until the roots commands land.
#include "cli/commands.h"

namespace cli {

platform::Status AgentRootsAdd(const Args&) { return platform::Fail("agent roots add is not built yet"); }
platform::Status AgentRootsList(const Args&) { return platform::Fail("agent roots list is not built yet"); }
platform::Status AgentRootsRemove(const Args&) { return platform::Fail("agent roots remove is not built yet"); }

}  // namespace cli
