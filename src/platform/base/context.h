// Cancellation contexts: a tree of scopes that end by an explicit cancel, a
// deadline or the end of their parent. Every blocking network and file loop
// takes one. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/base/error.h"

namespace platform {

class Context;
using ContextPtr = std::shared_ptr<Context>;
using Clock = std::chrono::steady_clock;

// The errors a context ends with.
Error CanceledError();          // "context canceled", kCanceled
Error DeadlineExceededError();  // "context deadline exceeded", kDeadlineExceeded

class Context : public std::enable_shared_from_this<Context> {
 public:
  // The root: never ends.
  static ContextPtr Background();

  // A child that ends when Cancel() is called on it or its parent ends.
  static ContextPtr WithCancel(const ContextPtr& parent);
  // A child that also ends at the deadline (or earlier with its parent).
  static ContextPtr WithDeadline(const ContextPtr& parent, Clock::time_point deadline);
  static ContextPtr WithTimeout(const ContextPtr& parent, Clock::duration timeout);

  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Ends this context and its descendants with "context canceled"; a no-op
  // once ended.
  void Cancel();

  bool Done() const;
  // Why it ended; nullopt while it runs.
  std::optional<Error> Err() const;
  std::optional<Clock::time_point> Deadline() const;

  // Waits until the context ends or timeout passes; true when it ended.
  bool WaitFor(Clock::duration timeout) const;
  void Wait() const;

  // Runs fn once when the context ends (at once, on this thread, if it
  // already has). fn runs on the cancelling thread and must not block.
  // Returns an id for RemoveAction.
  uint64_t OnDone(std::function<void()> fn);
  // Unregisters an action that has not run yet.
  void RemoveAction(uint64_t id);

 private:
  Context() = default;
  void End(Error error);
  static ContextPtr MakeChild(const ContextPtr& parent);

  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  std::optional<Error> err_;
  std::optional<Clock::time_point> deadline_;
  std::vector<std::pair<uint64_t, std::function<void()>>> actions_;
  uint64_t next_id_ = 1;
  std::weak_ptr<Context> parent_;
  uint64_t parent_action_ = 0;
};

}  // namespace platform
