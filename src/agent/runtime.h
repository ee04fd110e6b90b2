// The Agent process's life: lock the state directory, attach, keep the
// session alive with heartbeats, hand a poll cycle to one worker every three
// seconds, and stop in order when asked.
#pragma once

#include "agent/runtime_config.h"
#include "platform/base/context.h"
#include "platform/base/error.h"

namespace agent {

// Runs until ctx ends or stop.request appears (then an orderly stop: nothing
// is returned), or until fencing or a failed state write ends the run with
// that error. Prints the online and offline lines on standard output and
// warnings on standard error. Returns only after its worker and watcher have
// ended, so no temporary archive outlives the run.
platform::Status RunRuntime(const platform::ContextPtr& ctx, RuntimeConfig config);

}  // namespace agent
