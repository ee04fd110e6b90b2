/*
 * Picks the Agent's default state directory: an environment override first, then the per-user
 * configuration folder.
 */
#include "agent/state_dir.h"

#include "platform/os/path.h"
#include "platform/os/env.h"
#include "platform/base/strings.h"

namespace agent {

platform::Result<std::string> DefaultStateDir() {
  if (auto env = platform::os::Getenv("TARNOVAL_AGENT_STATE_DIR")) {
    std::string_view trimmed = platform::TrimSpace(*env);
    // A value made only of whitespace counts as unset.
    if (!trimmed.empty()) return std::string(trimmed);
  }
  auto config = platform::os::UserConfigDir();
  if (!config) return platform::Fail(config.error());
  return platform::os::JoinPath(platform::os::JoinPath(*config, "Tarnoval"), "agent");
}

}  // namespace agent
