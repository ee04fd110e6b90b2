// Root grants: logical root IDs mapped to absolute local folders, their text
// form "id=/path", the environment variables that carry them and the store
// roots.json in the Agent state directory. No function keeps state; all are
// safe to call from any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/os/file.h"

namespace roots {

// Root ID to cleaned absolute path; iteration is in byte order of the IDs.
using Grants = std::map<std::string, std::string>;

// The source text of the root ID pattern.
inline constexpr std::string_view kRootIDPattern = "^[a-z0-9][a-z0-9._-]{0,79}$";

// Whether id matches the root ID pattern in full.
bool ValidRootID(std::string_view id);

// Parses grant texts in order; the only place where ID and path syntax is
// checked. Stops at the first bad text; the same ID twice is refused.
platform::Result<Grants> ParseGrants(const std::vector<std::string>& texts);

// Combines maps in order; an ID sent to two different paths is refused.
platform::Result<Grants> MergeGrants(const std::vector<Grants>& maps);

// Grants from the values of TARNOVAL_AGENT_ROOT (one grant text) and
// TARNOVAL_AGENT_ROOTS_JSON (an object of strings); either may be empty.
platform::Result<Grants> ParseEnvironmentGrants(std::string_view root, std::string_view roots_json);

// The stored grants of state_dir; a missing store is an empty map.
platform::Result<Grants> LoadGrants(const std::string& state_dir);

// Replaces the store of state_dir (created with mode 0700) with grants after
// checking every grant, its folder included. The new store is written to
// roots.json.tmp beside it and renamed over it, so readers see the old or
// the new store whole. A failure leaves the old store in place. Writers
// share that temporary name: concurrent savers hold LockGrants.
platform::Status SaveGrants(const std::string& state_dir, const Grants& grants);

// Serialises load-modify-save cycles on the store of state_dir between
// processes: creates the directory (mode 0700) and blocks until the advisory
// lock on the directory itself is held, so no lock file is left beside the
// store; released when the result goes away. Readers need no lock.
platform::Result<platform::os::FileLock> LockGrants(const std::string& state_dir);

}  // namespace roots
