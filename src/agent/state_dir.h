// Where the Agent keeps its state (grant store, runtime files) by default.
#pragma once

#include <string>

#include "platform/base/error.h"

namespace agent {

// TARNOVAL_AGENT_STATE_DIR, trimmed, when not empty (returned as given, not
// cleaned or made absolute); else the per-user configuration folder joined
// with "Tarnoval" and "agent". Fails only when that folder is unknown, with
// the platform's error.
platform::Result<std::string> DefaultStateDir();

}  // namespace agent
