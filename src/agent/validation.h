// Validation tasks: does a granted root hold every frame of a range, and
// what is the sequence's manifest digest.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "agent/progress.h"
#include "agent/runtime_config.h"
#include "agent/runtime_files.h"
#include "agent/tasks.h"
#include "platform/base/context.h"
#include "platform/json/json.h"
#include "roots/grants.h"

namespace agent {

struct validationResult {
  std::string session_id;
  std::string request_id;
  std::string state;  // ready, root_unmapped, unreadable, missing_frames, source_changed
  int64_t frame_count = 0;
  int64_t total_bytes = 0;
  std::vector<int64_t> missing_frames;  // ascending, at most 100
  std::string manifest_digest;          // set only when ready
};

platform::json::Value toJSON(const validationResult& r);

// Checks and fingerprints the task's frames beneath their granted folder;
// always gives a result. Stops reading within one buffer once ctx ends.
// Reports the bytes hashed to progress when given (between its Start and
// Finish, which are the caller's).
validationResult validateSequence(const platform::ContextPtr& ctx, const roots::Grants& grants,
                                  const workTask& task, Progress* progress = nullptr);

// Fetches pending validation tasks and acknowledges each validated one.
platform::Status pollValidations(const platform::ContextPtr& ctx, const RuntimeConfig& config,
                                 const RuntimeState& state);

}  // namespace agent
