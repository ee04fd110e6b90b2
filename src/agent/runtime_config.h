// What the Agent runtime needs, in one record, and the identity rules that
// fill its gaps: default name, hardware fingerprint, instance ID.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/progress.h"
#include "platform/base/error.h"
#include "platform/http/client.h"
#include "roots/grants.h"

namespace agent {

// Passed by value: normalisation works on the runtime's own copy, and the
// worker gets snapshots of it.
struct RuntimeConfig {
  // Client for upload parts sent to a Relay (set for the QUIC transport
  // only); absent means the part uploader's default.
  std::optional<platform::http::HttpClient> RelayUploadClient;
  int UploadConcurrency = 0;
  std::string BaseURL;
  std::string Token;
  std::string PreferredName;
  bool CustomName = false;
  std::string StateDir;
  std::string RuntimeInstanceID;
  std::string HardwareID;
  std::string StartMode;
  std::string StartedBy;
  std::string Hostname;
  std::string Version;
  std::string ViaRelayNodeID;
  bool SharedSourcing = false;
  std::optional<roots::Grants> RootGrants;
  bool ReloadStoredRoots = false;
  std::chrono::nanoseconds HeartbeatInterval{0};
  // Client for every control-plane request; absent until normalised.
  std::optional<platform::http::HttpClient> Client;
  // Where each task's progress goes (a status line on a terminal); none
  // when absent.
  std::shared_ptr<Progress> TaskProgress;
};

// Fills every default in place (see the runtime's start-up). Fails only for
// a missing URL or token, an unknown default state directory, or a grant
// store that cannot be loaded.
[[nodiscard]] platform::Status normalize(RuntimeConfig& config);

// With ReloadStoredRoots, replaces RootGrants by the store of StateDir; on
// failure RootGrants stays as it was.
[[nodiscard]] platform::Status refreshRootGrants(RuntimeConfig& config);

// The default Agent name: the user's name made name-safe (or "tarnoval"),
// followed by "-agent-1".
std::string DefaultAgentName();

// Lower-cases (full Unicode mapping) and keeps a-z, 0-9, '.' and '_'; any
// other run of characters becomes one '-', never leading or trailing.
std::string normalizeName(std::string_view text);

// "sha256:" and the hex SHA-256 of TARNOVAL_HARDWARE_ID when set, else of
// host name, machine ID and the build's platform words.
std::string HardwareFingerprint(const std::string& hostname);

// 2n lower-case hex digits from the system's cryptographic random source.
std::string randomHex(size_t n);

// The sorted IDs of grants (empty when absent).
std::vector<std::string> rootIDs(const std::optional<roots::Grants>& grants);

}  // namespace agent
