#include "platform/base/worker_pool.h"

#include <algorithm>
#include <semaphore>
#include <system_error>

namespace platform {

// Each worker sleeps on its own semaphore, so a task wakes exactly the
// thread it was handed to, without a herd on one condition variable.
struct WorkerPool::Worker {
  std::thread thread;
  std::binary_semaphore wake{0};
  std::function<void()> task;  // handed over before wake is released; empty: stop
};

namespace {
thread_local const WorkerPool* current_pool = nullptr;  // the pool this thread works for
}  // namespace

WorkerPool::Waiting::Waiting(WorkerPool& pool)
    : pool_(current_pool == &pool ? &pool : nullptr) {
  if (pool_) pool_->BeginWait();
}

WorkerPool::Waiting::~Waiting() {
  if (pool_) pool_->EndWait();
}

WorkerPool::WorkerPool(size_t max_threads, std::chrono::steady_clock::duration idle_linger,
                       size_t max_idle)
    : max_threads_(max_threads == 0 ? 1 : max_threads),
      idle_linger_(idle_linger),
      max_idle_(max_idle) {}

WorkerPool::~WorkerPool() {
  Close();
  Wait();
  std::vector<std::thread> all;
  {
    std::lock_guard lock(mu_);
    stop_ = true;
    for (Worker* w : idle_) w->wake.release();
    idle_.clear();
    for (auto& w : workers_) all.push_back(std::move(w->thread));
    for (auto& t : finished_) all.push_back(std::move(t));
    finished_.clear();
  }
  for (auto& t : all) t.join();
}

bool WorkerPool::StartLocked(std::function<void()>& task, Worker** wake) {
  if (!idle_.empty()) {
    *wake = idle_.back();
    idle_.pop_back();
    (*wake)->task = std::move(task);
    return true;
  }
  auto w = std::make_unique<Worker>();
  w->task = std::move(task);
  Worker* self = w.get();
  try {
    w->thread = std::thread([this, self] { Loop(self); });
  } catch (const std::system_error&) {  // out of threads or memory
    task = std::move(w->task);
    return false;
  }
  workers_.push_back(std::move(w));
  return true;
}

bool WorkerPool::Submit(std::function<void()> task) {
  Worker* wake = nullptr;
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    JoinFinishedLocked();
    if (busy_ < max_threads_ && StartLocked(task, &wake)) {
      ++busy_;
    } else if (workers_.empty()) {
      return false;  // nothing would ever run the queue
    } else {
      queue_.push_back(std::move(task));
    }
    ++pending_;
  }
  if (wake) wake->wake.release();
  return true;
}

void WorkerPool::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
}

void WorkerPool::Wait() {
  std::unique_lock lock(mu_);
  done_cv_.wait(lock, [&] { return pending_ == 0; });
}

void WorkerPool::BeginWait() {
  Worker* wake = nullptr;
  {
    std::lock_guard lock(mu_);
    --busy_;
    if (!queue_.empty() && busy_ < max_threads_ && StartLocked(queue_.front(), &wake)) {
      queue_.pop_front();
      ++busy_;
    }
  }
  if (wake) wake->wake.release();
}

void WorkerPool::EndWait() {
  std::lock_guard lock(mu_);
  ++busy_;
}

size_t WorkerPool::busy() const {
  std::lock_guard lock(mu_);
  return busy_;
}

void WorkerPool::JoinFinishedLocked() {
  // These threads have left Loop; joining only waits for their exit.
  for (auto& t : finished_) t.join();
  finished_.clear();
}

// Ends the calling worker: earlier retired threads are joined now, so at
// most one ended thread (this one) keeps its stack until the next join.
void WorkerPool::RetireLocked(Worker* self) {
  JoinFinishedLocked();
  auto mine = std::find_if(workers_.begin(), workers_.end(),
                           [&](const auto& w) { return w.get() == self; });
  finished_.push_back(std::move((*mine)->thread));
  workers_.erase(mine);  // self is gone from here on
}

void WorkerPool::Loop(Worker* self) {
  current_pool = this;
  std::function<void()> task = std::move(self->task);
  for (;;) {
    if (task) {
      task();
      task = nullptr;  // release captures outside the lock
    }
    {
      std::lock_guard lock(mu_);
      --busy_;
      if (--pending_ == 0) done_cv_.notify_all();
      if (!queue_.empty() && busy_ < max_threads_) {
        task = std::move(queue_.front());
        queue_.pop_front();
        ++busy_;
        continue;
      }
      if (stop_) return;
      if (idle_.size() >= max_idle_) {
        RetireLocked(self);
        return;
      }
      idle_.push_back(self);
    }
    if (!self->wake.try_acquire_for(idle_linger_)) {
      std::unique_lock lock(mu_);
      auto it = std::find(idle_.begin(), idle_.end(), self);
      if (it != idle_.end()) {  // not chosen: retire
        idle_.erase(it);
        RetireLocked(self);
        return;
      }
      lock.unlock();
      self->wake.acquire();  // chosen just as the wait ended
    }
    task = std::move(self->task);
    if (!task) return;  // stop
  }
}

}  // namespace platform
