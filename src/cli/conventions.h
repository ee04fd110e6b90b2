// The conventions every command shares: environment defaults for options,
// the repeatable string option and the secure service-origin rule.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/flags/flags.h"

namespace cli {

// A repeatable string option: every occurrence appends its value unchanged;
// printed as the values joined with ",".
class stringsFlag : public platform::flags::FlagValue {
 public:
  platform::Status Set(const std::string& text) override;
  std::string String() const override;

  std::vector<std::string> values;
};

// The variable's value with surrounding white space trimmed, or fallback when
// it is unset or trims to nothing.
std::string envValue(const std::string& name, const std::string& fallback);

// The trimmed, lower-cased variable read as a yes/no word (1 yes on true,
// 0 no off false); fallback for anything else, unset included.
bool envBool(const std::string& name, bool fallback);

// Whether raw may serve as a service origin: no user information, query,
// fragment or path beyond "/", and either https, or http to a loopback IP
// literal.
bool secureEndpoint(const std::string& raw);

// The Agent state directory options: their help text, their default from
// TARNOVAL_AGENT_STATE_DIR, and the directory an option value names (the
// default state directory when empty).
inline constexpr char kStateDirHelp[] = "Agent runtime state directory";
std::string stateDirDefault();
platform::Result<std::string> resolveStateDir(const std::string& option);

// Writes text to standard output at once (results and progress lines).
void writeOut(std::string_view text);

}  // namespace cli
