// Process services: environment, user folders, host identity.
#pragma once

#include <optional>
#include <string>

#include "platform/base/error.h"

namespace platform::os {

// The variable's value, or nullopt when unset.
std::optional<std::string> Getenv(const std::string& name);
// The per-user configuration folder: $XDG_CONFIG_HOME, else $HOME/.config.
Result<std::string> UserConfigDir();
Result<std::string> Hostname();
int ProcessID();

}  // namespace platform::os
