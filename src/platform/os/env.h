// Process services: environment, user folders, host identity.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace platform::os {

// The variable's value, or nullopt when unset.
std::optional<std::string> Getenv(const std::string& name);
// Sets the variable for this process and the children it starts; nullopt
// unsets it. Not for a time when other threads read the environment.
Status SetEnv(const std::string& name, const std::optional<std::string>& value);
// The per-user configuration folder: $XDG_CONFIG_HOME, else $HOME/.config;
// on Windows the roaming AppData folder.
Result<std::string> UserConfigDir();
Result<std::string> Hostname();
int ProcessID();
// The operating system's account name of the current user (on Windows the
// form domain or machine, backslash, user).
Result<std::string> UserName();
// The machine's persistent identity as the system keeps it (on Linux the
// contents of /etc/machine-id, untrimmed).
Result<std::string> MachineID();
// The words naming this build's operating system and processor ("linux",
// "amd64"); "linux-amd64" together.
std::string_view OSWord();
std::string_view ArchWord();

}  // namespace platform::os
