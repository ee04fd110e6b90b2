// Threads for work that may block (one HTTP handler each): a task runs at
// once on an idle or new thread while fewer than max_threads are busy, and
// waits in a queue otherwise. The most recently idle thread is reused first;
// idle threads end after idle_linger. Thread-safe.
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
                      std::chrono::steady_clock::duration idle_linger = std::chrono::seconds(30));
  // Closes, waits for every submitted task, then ends the threads.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs task on a worker; false (task not run) once the pool is closed.
  bool Submit(std::function<void()> task);
  // Refuses further tasks; those already submitted still run.
  void Close();
  // Blocks until no task is queued or running.
  void Wait();

 private:
  struct Worker;
  void Loop(Worker* self);
  void JoinFinishedLocked();

  const size_t max_threads_;
  const std::chrono::steady_clock::duration idle_linger_;
  std::mutex mu_;
  std::condition_variable done_cv_;  // pending_ reached 0
  std::deque<std::function<void()>> queue_;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::vector<Worker*> idle_;          // waiting for a task, most recent last
  std::vector<std::thread> finished_;  // ended threads not yet joined
  size_t pending_ = 0;                 // submitted and not yet finished
  bool closed_ = false;
  bool stop_ = false;
};

}  // namespace platform
