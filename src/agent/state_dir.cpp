#include "agent/state_dir.h"

#include "platform/filepath.h"
#include "platform/os.h"
#include "platform/strings.h"

namespace agent {

platform::Result<std::string> DefaultStateDir() {
  if (auto env = platform::Getenv("TARNOVAL_AGENT_STATE_DIR")) {
    std::string_view trimmed = platform::TrimSpace(*env);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  auto config = platform::UserConfigDir();
  if (!config) return platform::Fail(config.error());
  return platform::filepath::Join(platform::filepath::Join(*config, "Tarnoval"), "agent");
}

}  // namespace agent
