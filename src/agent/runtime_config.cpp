/*
 * Fills in the Agent's runtime configuration before a run. normalize trims the base URL, requires
 * it and the token, and gives each empty field a default, deriving the name from the user and the
 * hardware ID from a SHA-256. It then reloads the stored root grants. normalizeName reduces any
 * text to lower-case ASCII letters, digits, dots and underscores joined by single hyphens.
 */
#include "agent/runtime_config.h"

#include "agent/state_dir.h"
#include "platform/base/crypto.h"
#include "platform/base/strings.h"
#include "platform/os/env.h"

namespace agent {

namespace {

constexpr auto kDefaultHeartbeat = std::chrono::seconds(30);
constexpr auto kControlPlaneTimeout = std::chrono::seconds(300);

std::string trimmedEnv(const char* name) {
  auto v = platform::os::Getenv(name);
  return v ? std::string(platform::TrimSpace(*v)) : std::string();
}

// Appends the lower-case form of r. Only two characters outside ASCII
// lower-case into ASCII letters (KELVIN SIGN to "k", LATIN CAPITAL LETTER I
// WITH DOT ABOVE to "i" and a combining dot); every other non-ASCII
// character stays non-ASCII under full case mapping, and the caller turns
// it into a separator whatever its lower-case form is.
void appendLower(std::u32string& out, char32_t r) {
  if (r >= 'A' && r <= 'Z') {
    out.push_back(r + ('a' - 'A'));
  } else if (r == 0x212A) {
    out.push_back('k');
  } else if (r == 0x0130) {
    out.push_back('i');
    out.push_back(0x0307);
  } else {
    out.push_back(r);
  }
}

bool nameSafe(char32_t r) {
  return (r >= 'a' && r <= 'z') || (r >= '0' && r <= '9') || r == '.' || r == '_';
}

}  // namespace

std::string normalizeName(std::string_view text) {
  std::string_view trimmed = platform::TrimSpace(text);
  std::u32string lower;
  for (size_t i = 0; i < trimmed.size();) {
    auto rune = platform::DecodeRune(trimmed, i);
    // An undecodable byte counts as one character that is not name-safe.
    char32_t r = rune ? rune->code : 0xFFFD;
    i += rune ? rune->size : 1;
    appendLower(lower, r);
  }
  std::string out;
  for (char32_t r : lower) {
    if (nameSafe(r)) {
      out.push_back(static_cast<char>(r));
    } else if (!out.empty() && out.back() != '-') {
      out.push_back('-');
    }
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out;
}

std::string DefaultAgentName() {
  std::string user = trimmedEnv("USER");
  if (user.empty()) user = trimmedEnv("USERNAME");
  if (user.empty()) {
    if (auto name = platform::os::UserName()) user = *name;
  }
  std::string name = normalizeName(user);
  // An empty result, whether from no user name or from one made only of unsafe characters, falls
  // back to a fixed name; user "Render Farm!" gives render-farm-agent-1.
  if (name.empty()) name = "tarnoval";
  return name + "-agent-1";
}

std::string HardwareFingerprint(const std::string& hostname) {
  std::string input = trimmedEnv("TARNOVAL_HARDWARE_ID");
  if (input.empty()) {
    auto id = platform::os::MachineID();
    std::string machine = id ? std::string(platform::TrimSpace(*id)) : std::string();
    // NUL separators keep the fields apart, so host "ab" with machine "c" hashes differently from
    // host "a" with machine "bc".
    const char nul = '\0';
    input = hostname + nul + machine + nul + std::string(platform::os::OSWord()) + nul +
            std::string(platform::os::ArchWord());
  }
  return "sha256:" + platform::Sha256Hex(input);
}

std::string randomHex(size_t n) { return platform::RandomHex(n); }

std::vector<std::string> rootIDs(const std::optional<roots::Grants>& grants) {
  std::vector<std::string> ids;
  if (grants) {
    for (const auto& [id, path] : *grants) ids.push_back(id);  // a map: already sorted
  }
  return ids;
}

platform::Status refreshRootGrants(RuntimeConfig& config) {
  // Without ReloadStoredRoots, the grants already in config stay as given; a failed load also
  // leaves them unchanged.
  if (!config.ReloadStoredRoots) return {};
  auto stored = roots::LoadGrants(config.StateDir);
  if (!stored) return platform::Fail(stored.error());
  config.RootGrants = std::move(*stored);
  return {};
}

platform::Status normalize(RuntimeConfig& config) {
  // Spaces are trimmed before slashes, so " base/ " becomes "base".
  config.BaseURL = platform::TrimTrailingSlashes(platform::TrimSpace(config.BaseURL));
  if (config.BaseURL.empty() || config.Token.empty()) {
    return platform::Fail("Tarnoval URL and authentication token are required");
  }
  if (config.PreferredName.empty()) config.PreferredName = DefaultAgentName();
  if (config.StateDir.empty()) {
    auto dir = DefaultStateDir();
    if (!dir) return platform::Fail(dir.error());
    config.StateDir = *dir;
  }
  if (config.RuntimeInstanceID.empty()) config.RuntimeInstanceID = "runtime-" + randomHex(16);
  if (config.Hostname.empty()) {
    if (auto host = platform::os::Hostname()) config.Hostname = *host;
  }
  if (config.HardwareID.empty()) {
    config.HardwareID = HardwareFingerprint(config.Hostname);
  } else if (!config.HardwareID.starts_with("sha256:")) {
    config.HardwareID = "sha256:" + platform::Sha256Hex(config.HardwareID);
  }
  if (config.StartMode.empty()) config.StartMode = "manual";
  // A zero or negative interval counts as unset and becomes 30 s.
  if (config.HeartbeatInterval <= std::chrono::nanoseconds::zero()) {
    config.HeartbeatInterval = kDefaultHeartbeat;
  }
  if (!config.Client) {
    config.Client = platform::http::HttpClient(platform::http::DefaultTransport())
                        .WithTimeout(kControlPlaneTimeout);
  }
  if (!config.RootGrants) config.RootGrants = roots::Grants{};
  // The reload runs last, so stored grants replace whatever the caller set, and a failed load
  // makes normalize fail.
  return refreshRootGrants(config);
}

}  // namespace agent
