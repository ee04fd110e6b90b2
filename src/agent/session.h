// The Agent's session with the control plane: one request function for every
// Agent call, and attach, heartbeat and stop on top of it.
#pragma once

#include <optional>
#include <string>

#include "agent/runtime_config.h"
#include "agent/runtime_files.h"
#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/json/json.h"

namespace agent {

// Answers of the control plane are read up to 2 MiB.
inline constexpr size_t kMaxControlAnswerBytes = 2 << 20;

// The error for a non-2xx answer, "Tarnoval returned <status>: <body>", with
// the status code kept as the error's peer status (409 fences a session).
platform::Error RuntimeResponseError(int statusCode, const std::string& status,
                                     const std::string& body);

// POSTs (or sends with method) body as compact JSON to BaseURL + path with
// the Agent's bearer token. A 2xx answer with a non-empty body is decoded
// into *out when out is given; any other status is a RuntimeResponseError.
platform::Status runtimeRequest(const platform::ContextPtr& ctx, const std::string& method,
                                const std::string& path, const platform::json::Value& body,
                                const RuntimeConfig& config, platform::json::Value* out = nullptr);

struct attachResult {
  std::string NodeID;
  std::string DisplayName;
  std::string SessionID;
  std::string StartedAt;
};

platform::Result<attachResult> attachRuntime(const platform::ContextPtr& ctx,
                                             const RuntimeConfig& config);
platform::Status heartbeatRuntime(const platform::ContextPtr& ctx, const RuntimeConfig& config,
                                  const RuntimeState& state);
// Sends the stop call with its own 5-second limit derived from ctx.
platform::Status stopRuntime(const platform::ContextPtr& ctx, const RuntimeConfig& config,
                             const RuntimeState& state);

// The platform name reported to the service ("linux-amd64").
std::string platformName();

}  // namespace agent
