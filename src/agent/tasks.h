// The work tasks the control plane hands out, as the Agent decodes them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "agent/runtime_config.h"
#include "agent/runtime_files.h"
#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/json/json.h"

namespace agent {

// A validation task; a submission task carries manifest_digest too.
struct workTask {
  std::string request_id;
  std::string draft_id;
  std::string item_id;
  std::string root_id;
  std::string pattern;
  int64_t start = 0;
  int64_t end = 0;
  std::string expires_at;
  std::string manifest_digest;  // submission tasks only
};

// The `tasks` array of a poll answer; an empty answer or no `tasks` is no
// work.
platform::Result<std::vector<workTask>> decodeTasks(const platform::json::Value& answer);

// Sends the poll of one kind ("validations" or "submissions") for the
// session and decodes the tasks of its answer.
platform::Result<std::vector<workTask>> pollTasks(const platform::ContextPtr& ctx,
                                                  const RuntimeConfig& config,
                                                  const RuntimeState& state, const std::string& kind);

}  // namespace agent
