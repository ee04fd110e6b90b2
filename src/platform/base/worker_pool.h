// Threads for work that may block (one HTTP handler each): a task runs at
// once on an idle or new thread while fewer than max_threads tasks are busy,
// and waits in a queue otherwise. A task that waits on something outside the
// process (a peer sending its body) can step aside for that wait, so tasks
// waiting on slow peers never keep others from starting. The most recently
// idle thread is reused first; idle threads end after idle_linger, and at
// once beyond max_idle of them. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace platform {

class WorkerPool {
 public:
  explicit WorkerPool(size_t max_threads,
                      std::chrono::steady_clock::duration idle_linger = std::chrono::seconds(30),
                      size_t max_idle = 64);
  // Closes, waits for every submitted task, then ends the threads.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs task on a worker; false (task not run) once the pool is closed, or
  // when no thread exists and none can be started.
  bool Submit(std::function<void()> task);
  // Refuses further tasks; those already submitted still run.
  void Close();
  // Blocks until no task is queued or running.
  void Wait();

  // Held by a running task around a wait on the outside world: meanwhile
  // the task does not count toward max_threads, so a queued task may start.
  // Afterwards the busy count may exceed max_threads for a while; queued
  // tasks then wait until it is below. Does nothing on a thread that is not
  // one of this pool's workers.
  class Waiting {
   public:
    explicit Waiting(WorkerPool& pool);
    ~Waiting();
    Waiting(const Waiting&) = delete;
    Waiting& operator=(const Waiting&) = delete;

   private:
    WorkerPool* pool_;  // null: not a worker of the pool
  };

  // Tasks running and not stepped aside; for monitoring.
  size_t busy() const;

 private:
  struct Worker;
  void Loop(Worker* self);
  // Hands task to an idle or new thread; the thread to wake, if any, is
  // returned for waking after the lock is released. False: no thread.
  bool StartLocked(std::function<void()>& task, Worker** wake);
  void JoinFinishedLocked();
  void RetireLocked(Worker* self);
  void BeginWait();
  void EndWait();

  const size_t max_threads_;
  const std::chrono::steady_clock::duration idle_linger_;
  const size_t max_idle_;
  mutable std::mutex mu_;
  std::condition_variable done_cv_;  // pending_ reached 0
  std::deque<std::function<void()>> queue_;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::vector<Worker*> idle_;          // waiting for a task, most recent last
  std::vector<std::thread> finished_;  // ended threads not yet joined
  size_t pending_ = 0;                 // submitted and not yet finished
  size_t busy_ = 0;                    // running tasks not stepped aside
  bool closed_ = false;
  bool stop_ = false;
};

}  // namespace platform
