/*
 * Speaks to the control plane on behalf of the Agent's session. runtimeRequest builds every call
 * from RuntimeConfig's base URL, token and client, turns non-2xx answers into a
 * RuntimeResponseError and decodes JSON answers. attachRuntime registers the runtime and returns
 * its node and session; heartbeatRuntime and stopRuntime then address the service through
 * RuntimeState's NodeID and SessionID. Optional text members are sent as JSON null when blank.
 */
#include "agent/session.h"

#include <nlohmann/json.hpp>

#include "platform/base/strings.h"
#include "platform/http/client.h"
#include "platform/os/env.h"

namespace agent {

namespace {

using platform::Fail;
using platform::json::Value;

// Bounds the stop call even when the caller's context has no deadline, so shutdown never waits
// longer than this on it.
constexpr auto kStopCallLimit = std::chrono::seconds(5);

// Empty or blank texts are sent as null, others untrimmed.
nlohmann::json nullIfBlank(const std::string& s) {
  // For example, "  " becomes null, while " host " is sent with its spaces.
  if (platform::TrimSpace(s).empty()) return nullptr;
  return s;
}

// The member `name` of object `parent` in v, as a string ("" when absent or
// of another type).
std::string nestedString(const Value& v, const char* parent, const char* name) {
  // A malformed answer yields empty strings here rather than an error; attachRuntime then rejects
  // the empty identity.
  if (!v.is_object()) return "";
  auto p = v.find(parent);
  if (p == v.end() || !p->is_object()) return "";
  auto m = p->find(name);
  return m != p->end() && m->is_string() ? m->get<std::string>() : "";
}

}  // namespace

std::string platformName() {
  return std::string(platform::os::OSWord()) + "-" + std::string(platform::os::ArchWord());
}

platform::Error RuntimeResponseError(int statusCode, const std::string& status,
                                     const std::string& body) {
  return platform::Error("Tarnoval returned " + status + ": " + body).WithPeerStatus(statusCode);
}

platform::Status runtimeRequest(const platform::ContextPtr& ctx, const std::string& method,
                                const std::string& path, const Value& body,
                                const RuntimeConfig& config, Value* out) {
  auto request = platform::http::NewRequest(method, config.BaseURL + path);
  if (!request) return Fail(request.error());
  request->body_bytes = platform::json::Marshal(body);
  request->headers.Set("Authorization", "Bearer " + config.Token);
  request->headers.Set("Content-Type", "application/json");
  request->headers.Set("Accept", "application/json");
  request->max_response_body = kMaxControlAnswerBytes;
  // Without a normalised Client, the HTTP library's default client is used.
  const auto& client = config.Client ? *config.Client : platform::http::DefaultClient();
  auto answer = client.Do(ctx, *request);
  if (!answer) return Fail(answer.error());
  // A body read error fails the call even on a 2xx status, because it is checked before the status
  // code.
  if (answer->body_error) return Fail(*answer->body_error);
  if (answer->status_code < 200 || answer->status_code > 299) {
    // The trimmed answer body goes into the message, and the numeric code is kept as the error's
    // peer status.
    return Fail(RuntimeResponseError(answer->status_code, answer->status,
                                     std::string(platform::TrimSpace(answer->body))));
  }
  // *out is left untouched here, so an empty 2xx answer to attach leaves answer null and then
  // fails the identity check.
  if (out == nullptr || answer->body.empty()) return {};
  auto decoded = platform::json::Parse(answer->body);
  if (!decoded) return Fail(decoded.error());
  *out = std::move(*decoded);
  return {};
}

platform::Result<attachResult> attachRuntime(const platform::ContextPtr& ctx,
                                             const RuntimeConfig& config) {
  // allow_name_fallback is true only when CustomName is false. root_ids holds the sorted IDs of
  // the current grants, or is empty when there are no grants.
  nlohmann::json body = {
      {"preferred_name", config.PreferredName},
      {"runtime_instance_id", config.RuntimeInstanceID},
      {"hardware_id", config.HardwareID},
      {"allow_name_fallback", !config.CustomName},
      {"start_mode", config.StartMode},
      {"started_by", nullIfBlank(config.StartedBy)},
      {"hostname", nullIfBlank(config.Hostname)},
      {"platform", platformName()},
      {"version", nullIfBlank(config.Version)},
      {"via_relay_node_id", nullIfBlank(config.ViaRelayNodeID)},
      {"batch_uploads", true},
      {"shared_sourcing", config.SharedSourcing},
      {"root_ids", rootIDs(config.RootGrants)},
  };
  Value answer;
  if (auto s = runtimeRequest(ctx, "POST", "/edge/agents/attach", Value(body), config, &answer);
      !s) {
    return Fail(s.error());
  }
  attachResult r{nestedString(answer, "node", "node_id"),
                 nestedString(answer, "node", "display_name"),
                 nestedString(answer, "session", "session_id"),
                 nestedString(answer, "session", "started_at")};
  // StartedAt may be empty; only the node ID, display name and session ID are required.
  if (r.NodeID.empty() || r.DisplayName.empty() || r.SessionID.empty()) {
    return Fail("attach response omitted Agent identity or session");
  }
  return r;
}

platform::Status heartbeatRuntime(const platform::ContextPtr& ctx, const RuntimeConfig& config,
                                  const RuntimeState& state) {
  // The heartbeat reports the roots recorded in state rather than those in config, and always
  // reports zero active transfers.
  nlohmann::json body = {
      {"session_id", state.SessionID},
      {"hostname", nullIfBlank(config.Hostname)},
      {"platform", platformName()},
      {"version", nullIfBlank(config.Version)},
      {"active_transfers", 0},
      {"root_ids", state.RootIDs},
  };
  return runtimeRequest(ctx, "POST", "/edge/agents/" + state.NodeID + "/heartbeat", Value(body),
                        config);
}

platform::Status stopRuntime(const platform::ContextPtr& ctx, const RuntimeConfig& config,
                             const RuntimeState& state) {
  // The limited context is derived from ctx, so cancelling ctx also ends the call early.
  auto limited = platform::Context::WithTimeout(ctx, kStopCallLimit);
  nlohmann::json body = {{"session_id", state.SessionID}, {"reason", "agent_process_stopped"}};
  auto s = runtimeRequest(limited, "POST", "/edge/agents/" + state.NodeID + "/stop", Value(body),
                          config);
  // Ends the derived context as soon as the call returns, whatever its outcome.
  limited->Cancel();
  return s;
}

}  // namespace agent
