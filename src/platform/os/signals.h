// Interrupt and termination signals as cancellation: the long-running
// commands end their work on the first Ctrl+C or termination request.
#pragma once

#include <cstdint>

#include "platform/base/context.h"
#include "platform/base/error.h"

namespace platform::os {

// A context that is cancelled on the first interrupt (SIGINT) or termination
// (SIGTERM) signal after it was made. While at least one such object lives,
// those signals no longer end the process: each one cancels every live
// SignalContext, and later ones are absorbed.
// Destroying the last one (or Stop) restores the dispositions that were in
// place before, so a signal after that ends the process as usual.
//
// POSIX: a handler writes to a self-pipe that one watcher thread reads, so
// no work happens inside the handler; pipe and thread, made on first use,
// last as long as the process. Windows: console control events, Ctrl+C as
// the interrupt and Ctrl+Break, console close, log-off and shutdown as the
// termination request; for the last three the system ends the process
// soon after, so the handler holds it a few seconds while the run winds
// down. Several objects may live at once, on any threads. Move-only.
class SignalContext {
 public:
  // Starts watching; the context is a child of parent. Fails only when the
  // handlers or the watcher cannot be set up.
  static Result<SignalContext> Notify(const ContextPtr& parent);

  SignalContext(SignalContext&& other) noexcept;
  SignalContext& operator=(SignalContext&& other) noexcept;
  SignalContext(const SignalContext&) = delete;
  SignalContext& operator=(const SignalContext&) = delete;
  ~SignalContext();

  // Ends on the first signal, or with parent.
  const ContextPtr& context() const { return ctx_; }
  // Stops watching for this object (the context stays as it is); a no-op
  // when already stopped.
  void Stop();

 private:
  SignalContext(ContextPtr ctx, uint64_t id) : ctx_(std::move(ctx)), id_(id) {}

  ContextPtr ctx_;
  uint64_t id_ = 0;  // 0: not watching
};

}  // namespace platform::os
