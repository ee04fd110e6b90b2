// Submission tasks: archive a validated sequence while re-deriving its
// digest, announce it, upload it in parts and confirm it, or report why not.
#pragma once

#include <string>

#include "agent/progress.h"
#include "agent/runtime_config.h"
#include "agent/runtime_files.h"
#include "agent/tasks.h"
#include "platform/base/context.h"
#include "platform/base/error.h"
#include "roots/grants.h"
#include "transfer/archive.h"

namespace agent {

// Packs the task's frames into a zip at archivePath (created 0600) in one
// pass that also re-derives the manifest digest and gives the archive's own
// SHA-256 and size. Known outcomes fail with an error whose whole text is
// "root_unmapped", "invalid_range", "unreadable", "archive_too_large" or
// "source_changed"; others fail as their source reports them. The caller
// removes the file in every case. Reports the frame bytes archived so far to
// progress when given.
platform::Result<transfer::FileChecksum> archiveSequence(const platform::ContextPtr& ctx,
                                                         const roots::Grants& grants,
                                                         const std::string& archivePath,
                                                         const workTask& task,
                                                         Progress* progress = nullptr);

// Delivers one task; the failure reason ("archive_failed", "source_changed",
// "upload_failed"), or "" on success. No temporary archive outlives it.
std::string submitSequence(const platform::ContextPtr& ctx, const std::string& basePath,
                           const RuntimeConfig& config, const RuntimeState& state,
                           const workTask& task);

// Fetches pending submission tasks and handles each, reporting failures.
platform::Status pollSubmissions(const platform::ContextPtr& ctx, const RuntimeConfig& config,
                                 const RuntimeState& state);

}  // namespace agent
