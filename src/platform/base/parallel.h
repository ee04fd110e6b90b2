// Work spread over cores whose results are taken in order: hashing the
// frames of a sequence on every core while its digest lines stay in frame
// order.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

namespace platform {

// Threads for work bound by the processor: one per core, at most 32.
inline size_t DefaultParallelism() {
  return std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 32);
}

// Runs work(i, slot) for every i in [0, n) on up to `threads` threads and
// hands each result to take(i, result) in index order on the calling
// thread. slot (below threads) names the thread running the work, for
// per-thread buffers. Work runs at most 2 × threads indices ahead of the
// last one taken, so results held wait stay few. When take returns false,
// no further work starts and the call returns once running work has ended.
// Neither work nor take may throw. With one thread (or when no thread can
// be started) everything runs on the calling thread.
template <class R, class Work, class Take>
void ForEachOrdered(size_t n, size_t threads, Work work, Take take) {
  threads = std::clamp<size_t>(threads, 1, std::max<size_t>(n, 1));
  const size_t window = 2 * threads;
  std::vector<std::optional<R>> ring(window);
  std::mutex mu;
  std::condition_variable cv;
  size_t next = 0;   // the next index to hand out
  size_t taken = 0;  // the next index to take
  bool stop = false;
  auto loop = [&](size_t slot) {
    for (;;) {
      size_t i;
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return stop || next >= n || next < taken + window; });
        if (stop || next >= n) return;
        i = next++;
      }
      R r = work(i, slot);
      {
        std::lock_guard lock(mu);
        ring[i % window] = std::move(r);
      }
      cv.notify_all();
    }
  };
  std::vector<std::thread> pool;
  if (threads > 1) {
    try {
      for (size_t s = 0; s < threads; ++s) pool.emplace_back(loop, s);
    } catch (const std::system_error&) {  // out of threads: those started do it all
    }
  }
  if (pool.empty()) {
    for (size_t i = 0; i < n; ++i) {
      R r = work(i, 0);
      if (!take(i, r)) return;
    }
    return;
  }
  for (size_t i = 0; i < n; ++i) {
    std::optional<R> r;
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return ring[i % window].has_value(); });
      r = std::move(ring[i % window]);
      ring[i % window].reset();
    }
    bool go = take(i, *r);
    {
      std::lock_guard lock(mu);
      taken = i + 1;
      stop = !go;
    }
    cv.notify_all();
    if (!go) break;
  }
  for (auto& t : pool) t.join();
}

}  // namespace platform
