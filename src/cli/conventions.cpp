/*
 * Holds the helpers every command shares: environment reads that trim and fall back, the
 * repeatable string option, the service-origin check and flushed output. stateDirDefault relies on
 * envValue, so an unset or blank TARNOVAL_AGENT_STATE_DIR gives an empty default, and
 * resolveStateDir replaces that with agent::DefaultStateDir.
 */
#include "cli/conventions.h"

#include <cstdio>

#include "agent/state_dir.h"
#include "platform/net/ip.h"
#include "platform/os/env.h"
#include "platform/base/strings.h"
#include "platform/net/url.h"

namespace cli {

std::string stateDirDefault() { return envValue("TARNOVAL_AGENT_STATE_DIR", ""); }

platform::Result<std::string> resolveStateDir(const std::string& option) {
  if (!option.empty()) return option;
  return agent::DefaultStateDir();
}


platform::Status stringsFlag::Set(const std::string& text) {
  values.push_back(text);
  return {};
}

std::string stringsFlag::String() const {
  std::string out;
  for (size_t i = 0; i < values.size(); ++i) {
    // A comma goes before every value but the first, and values are not escaped, so {"a,b","c"}
    // prints "a,b,c".
    if (i) out.push_back(',');
    out += values[i];
  }
  return out;
}

std::string envValue(const std::string& name, const std::string& fallback) {
  auto value = platform::os::Getenv(name);
  if (!value) return fallback;
  auto trimmed = platform::TrimSpace(*value);
  return trimmed.empty() ? fallback : std::string(trimmed);
}

bool envBool(const std::string& name, bool fallback) {
  auto value = platform::os::Getenv(name);
  if (!value) return fallback;
  // Case and surrounding space are ignored, so " YES " reads as true, while "y" or "2" falls back.
  std::string word = platform::ToLowerASCII(platform::TrimSpace(*value));
  if (word == "1" || word == "yes" || word == "on" || word == "true") return true;
  if (word == "0" || word == "no" || word == "off" || word == "false") return false;
  return fallback;
}

bool secureEndpoint(const std::string& raw) {
  auto url = platform::net::ParseURL(raw);
  if (!url) return false;
  if (url->host.empty()) return false;
  // A bare "?" or "#" leaves raw_query and fragment empty and is tolerated.
  if (url->has_user_info || !url->raw_query.empty() || !url->fragment.empty()) return false;
  if (!url->path.empty() && url->path != "/") return false;
  if (url->scheme == "https") return true;
  return url->scheme == "http" && platform::net::IsLoopbackIP(url->host);
}

void writeOut(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  // Flushing after every write keeps each result or progress line visible at once, even when
  // stdout is a pipe.
  std::fflush(stdout);
}

}  // namespace cli
