#include "agent/runtime.h"

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>

#include "agent/runtime_files.h"
#include "agent/session.h"
#include "agent/submission.h"
#include "agent/validation.h"
#include "platform/base/clock.h"
#include "platform/os/env.h"
#include "platform/os/file.h"

namespace agent {

namespace {

using Clock = platform::Clock;

constexpr auto kWorkPeriod = std::chrono::seconds(3);
// The lock goes stale after 90 s without a touch; touching it on its own
// timer keeps a second Agent out whatever the heartbeat interval.
constexpr auto kLockTouchPeriod = std::chrono::seconds(30);

void warn(const char* what, const platform::Error& error) {
  std::string line = std::string("tarnoval-edge: ") + what + " " + error.message() + "\n";
  std::fputs(line.c_str(), stderr);
}

void say(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);
}

std::string nowRFC3339() { return platform::FormatRFC3339(std::chrono::system_clock::now()); }

// A periodic deadline: fires once when due, however late; ticks missed while
// the loop was busy are dropped, not made up.
struct ticker {
  Clock::duration period;
  Clock::time_point next;
  ticker(Clock::duration p, Clock::time_point start) : period(p), next(start + p) {}
  bool due(Clock::time_point now) {
    if (now < next) return false;
    while (next <= now) next += period;
    return true;
  }
};

// The one-slot queue from the main loop to the worker: an offer made while
// the slot is full is dropped.
class workSlot {
 public:
  void offer(RuntimeConfig config) {
    std::lock_guard lock(mu_);
    if (slot_) return;
    slot_ = std::move(config);
    cv_.notify_one();
  }
  // The next snapshot, or nullopt once ctx has ended.
  std::optional<RuntimeConfig> take(const platform::ContextPtr& ctx) {
    auto wake = ctx->OnDone([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::optional<RuntimeConfig> config;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return slot_.has_value() || ctx->Done(); });
      if (!ctx->Done()) config.swap(slot_);
    }
    ctx->RemoveAction(wake);
    return config;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<RuntimeConfig> slot_;
};

void runWorker(const platform::ContextPtr& runCtx, workSlot& slot, const RuntimeState& state) {
  while (auto config = slot.take(runCtx)) {
    if (auto s = pollSubmissions(runCtx, *config, state); !s && !runCtx->Done()) {
      warn("submission poll failed:", s.error());
    }
    if (auto s = pollValidations(runCtx, *config, state); !s && !runCtx->Done()) {
      warn("validation poll failed:", s.error());
    }
  }
}

// Owns what the run started; ends it on every way out: the run context is
// cancelled, the tasks are waited for, the lock is removed.
struct runScope {
  runtimeLock lock;
  platform::ContextPtr ctx;
  workSlot slot;
  std::thread watcher;
  std::thread worker;
  ~runScope() {
    ctx->Cancel();
    if (worker.joinable()) worker.join();
    if (watcher.joinable()) watcher.join();
    (void)lock.release();
  }
};

RuntimeState onlineState(const RuntimeConfig& config, const attachResult& session) {
  RuntimeState state;
  state.NodeID = session.NodeID;
  state.AgentName = session.DisplayName;
  state.SessionID = session.SessionID;
  state.RuntimeInstanceID = config.RuntimeInstanceID;
  state.HardwareID = config.HardwareID;
  state.Hostname = config.Hostname;
  state.PID = platform::os::ProcessID();
  state.Status = "online";
  state.StartedAt = session.StartedAt;
  state.LastSeenAt = session.StartedAt;
  state.RootIDs = rootIDs(config.RootGrants);
  return state;
}

// One heartbeat tick. Returns an error only when the run must end.
platform::Status heartbeatTick(const platform::ContextPtr& runCtx, RuntimeConfig& config,
                               RuntimeState& state, const runtimeLock& lock) {
  lock.touch();
  if (auto s = refreshRootGrants(config); !s) warn("reload root grants failed:", s.error());
  state.RootIDs = rootIDs(config.RootGrants);
  auto beat = heartbeatRuntime(runCtx, config, state);
  if (!beat) {
    if (beat.error().peer_status() == 409) {
      return platform::Fail(beat.error().Wrap("runtime session was fenced"));
    }
    warn("heartbeat failed:", beat.error());
    return {};
  }
  state.LastSeenAt = nowRFC3339();
  return WriteRuntimeState(config.StateDir, state);
}

platform::Status shutdown(const RuntimeConfig& config, RuntimeState& state) {
  std::string stoppedAt = nowRFC3339();
  if (auto s = stopRuntime(platform::Context::Background(), config, state); !s) {
    warn("stop acknowledgement failed:", s.error());
  }
  state.Status = "offline";
  state.StoppedAt = stoppedAt;
  state.LastSeenAt = stoppedAt;
  if (auto s = WriteRuntimeState(config.StateDir, state); !s) return s;
  say("Tarnoval Agent " + state.AgentName + " offline\n");
  return {};
}

}  // namespace

platform::Status RunRuntime(const platform::ContextPtr& ctx, RuntimeConfig config) {
  if (auto s = normalize(config); !s) return s;
  auto lock = acquireRuntimeLock(config.StateDir);
  if (!lock) return platform::Fail(lock.error());
  (void)platform::os::Remove(stopRequestPath(config.StateDir));
  runScope scope{*lock, platform::Context::WithCancel(ctx), {}, {}, {}};
  const auto& runCtx = scope.ctx;
  scope.watcher = std::thread(
      [runCtx, dir = config.StateDir] { watchStopRequest(runCtx, dir, [runCtx] { runCtx->Cancel(); }); });

  auto session = attachRuntime(runCtx, config);
  if (!session) return platform::Fail(session.error());
  RuntimeState state = onlineState(config, *session);
  if (auto s = WriteRuntimeState(config.StateDir, state); !s) return s;
  say("Tarnoval Agent " + state.AgentName + " online (node " + state.NodeID + ", session " +
      state.SessionID + ")\n");

  scope.worker = std::thread([runCtx, &slot = scope.slot, workerState = state] {
    runWorker(runCtx, slot, workerState);
  });

  auto start = Clock::now();
  ticker work(kWorkPeriod, start), beat(config.HeartbeatInterval, start),
      touch(kLockTouchPeriod, start);
  while (true) {
    auto wakeAt = std::min({work.next, beat.next, touch.next});
    if (runCtx->WaitFor(wakeAt - Clock::now())) break;
    auto now = Clock::now();
    if (work.due(now)) scope.slot.offer(config);  // a copy: the worker owns its snapshot
    if (touch.due(now)) scope.lock.touch();
    if (beat.due(now)) {
      if (auto s = heartbeatTick(runCtx, config, state, scope.lock); !s) return s;
    }
  }
  return shutdown(config, state);
}

}  // namespace agent
