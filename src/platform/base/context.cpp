/*
 * Implements cancellation contexts that end once with an error and then run the actions registered
 * on them. A child copies its parent's deadline and registers an OnDone action on the parent that
 * ends the child with the parent's error; the child's destructor removes that action. Deadlines go
 * to a single process-wide DeadlineTimer thread, which holds only weak references and calls Cancel
 * when a deadline passes. Cancel picks the deadline error once the deadline has passed. End is the
 * only place that sets err_, wakes waiters and runs the actions, and it runs them outside the
 * lock.
 */
#include "platform/base/context.h"

#include <condition_variable>
#include <map>
#include <thread>

namespace platform {
namespace {

// One thread fires every deadline; contexts register and unregister here.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    // Never deleted, so the detached thread's this pointer stays valid for the life of the
    // process.
    static DeadlineTimer* timer = new DeadlineTimer();  // lives for the process
    return *timer;
  }

  uint64_t Add(Clock::time_point at, std::weak_ptr<Context> ctx) {
    std::lock_guard lock(mu_);
    uint64_t id = next_++;
    // Keying on (time, id) keeps equal deadlines apart and puts the earliest first; the notify
    // wakes Loop so it can recheck which deadline is earliest.
    timers_.emplace(std::make_pair(at, id), std::move(ctx));
    cv_.notify_one();
    return id;
  }

 private:
  DeadlineTimer() { std::thread([this] { Loop(); }).detach(); }

  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (timers_.empty()) {
        // After any wake, the loop starts over and rechecks the earliest deadline.
        cv_.wait(lock);
        continue;
      }
      auto first = timers_.begin();
      if (Clock::now() < first->first.first) {
        cv_.wait_until(lock, first->first.first);
        continue;
      }
      // A context that has already been destroyed is dropped without action.
      auto ctx = first->second.lock();
      timers_.erase(first);
      // Cancel runs actions, and those may register new deadlines through Add, which locks mu_;
      // holding the lock here would deadlock.
      lock.unlock();
      if (ctx) ctx->Cancel();  // Cancel() sees the passed deadline and reports it
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::pair<Clock::time_point, uint64_t>, std::weak_ptr<Context>> timers_;
  uint64_t next_ = 1;
};

}  // namespace

Error CanceledError() { return Error("context canceled", ErrorKind::kCanceled); }
Error DeadlineExceededError() {
  return Error("context deadline exceeded", ErrorKind::kDeadlineExceeded);
}

ContextPtr Context::Background() {
  static ContextPtr root(new Context());
  return root;
}

ContextPtr Context::MakeChild(const ContextPtr& parent) {
  ContextPtr child(new Context());
  child->parent_ = parent;
  {
    std::lock_guard lock(parent->mu_);
    // The child starts with its parent's deadline, and WithDeadline can only move it earlier.
    child->deadline_ = parent->deadline_;
  }
  std::weak_ptr<Context> weak = child;
  // Both captures are weak, so the parent's action list keeps neither the child nor the parent
  // alive. If the parent has already ended, OnDone runs this at once and the child ends before it
  // is returned.
  child->parent_action_ = parent->OnDone([weak, parent_weak = std::weak_ptr<Context>(parent)] {
    auto c = weak.lock();
    auto p = parent_weak.lock();
    if (c && p) {
      if (auto e = p->Err()) c->End(*e);
    }
  });
  return child;
}

ContextPtr Context::WithCancel(const ContextPtr& parent) { return MakeChild(parent); }

ContextPtr Context::WithDeadline(const ContextPtr& parent, Clock::time_point deadline) {
  ContextPtr child = MakeChild(parent);
  {
    std::lock_guard lock(child->mu_);
    // No timer is needed here; the parent's own deadline ends the parent, and that ends this child
    // through its action.
    if (child->deadline_ && *child->deadline_ <= deadline) return child;  // parent's is sooner
    child->deadline_ = deadline;
  }
  // A deadline that is already past ends the child at once with the deadline error, without a
  // timer.
  if (deadline <= Clock::now()) {
    child->End(DeadlineExceededError());
  } else {
    DeadlineTimer::Get().Add(deadline, child);
  }
  return child;
}

ContextPtr Context::WithTimeout(const ContextPtr& parent, Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

Context::~Context() {
  // This drops the child's action from a parent that is still alive; an id of 0 matches nothing.
  if (auto p = parent_.lock()) p->RemoveAction(parent_action_);
}

void Context::Cancel() {
  std::optional<Clock::time_point> deadline;
  {
    std::lock_guard lock(mu_);
    deadline = deadline_;
  }
  // At or after the deadline the error is "deadline exceeded"; before it, the error is "canceled".
  End(deadline && Clock::now() >= *deadline ? DeadlineExceededError() : CanceledError());
}

void Context::End(Error error) {
  std::vector<std::pair<uint64_t, std::function<void()>>> actions;
  {
    std::lock_guard lock(mu_);
    // Only the first End sets the error, so every action runs at most once.
    if (err_) return;
    err_ = std::move(error);
    actions.swap(actions_);
  }
  cv_.notify_all();
  // The actions run without mu_ held, so they may call Err or OnDone on this context.
  for (auto& [id, fn] : actions) fn();
}

bool Context::Done() const { return Err().has_value(); }

std::optional<Error> Context::Err() const {
  std::lock_guard lock(mu_);
  return err_;
}

std::optional<Clock::time_point> Context::Deadline() const {
  std::lock_guard lock(mu_);
  return deadline_;
}

bool Context::WaitFor(Clock::duration timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return err_.has_value(); });
}

void Context::Wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return err_.has_value(); });
}

uint64_t Context::OnDone(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    // Ids start at 1, so the 0 returned for an already ended context never matches a registered
    // action.
    if (!err_) {
      uint64_t id = next_id_++;
      actions_.emplace_back(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void Context::RemoveAction(uint64_t id) {
  std::lock_guard lock(mu_);
  std::erase_if(actions_, [&](const auto& a) { return a.first == id; });
}

}  // namespace platform
