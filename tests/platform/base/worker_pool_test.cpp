#include "platform/base/worker_pool.h"

#include <atomic>
#include <filesystem>
#include <latch>
#include <semaphore>
#include <thread>

#include <gtest/gtest.h>

namespace platform {
namespace {

using namespace std::chrono_literals;

TEST(WorkerPoolTest, CapsConcurrencyQueuesTheRestAndRetiresIdleThreads) {
  WorkerPool pool(2, 20ms);
  std::atomic<int> running = 0, peak = 0, done = 0;
  auto task = [&] {
    int now = ++running;
    for (int p = peak; now > p && !peak.compare_exchange_weak(p, now);) {
    }
    std::this_thread::sleep_for(20ms);
    --running;
    ++done;
  };
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(pool.Submit(task));
  pool.Wait();
  EXPECT_EQ(done, 6);
  EXPECT_EQ(peak, 2);
  // Idle threads end after their linger; new work starts new ones.
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(pool.Submit(task));
  pool.Wait();
  EXPECT_EQ(done, 7);
  pool.Close();
  EXPECT_FALSE(pool.Submit(task));
}

// Threads of this process, from /proc.
size_t ThreadCount() {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)e;
    ++n;
  }
  return n;
}

TEST(WorkerPoolTest, TasksWaitingOnTheOutsideLeaveTheirSlotToOthers) {
  WorkerPool pool(1);
  std::counting_semaphore<> outside(0);
  std::atomic<int> ran = 0;
  // The first task waits for something only the second one provides; with
  // one slot that works only if the waiting task steps aside.
  ASSERT_TRUE(pool.Submit([&] {
    WorkerPool::Waiting waiting(pool);
    EXPECT_TRUE(outside.try_acquire_for(10s));
    ++ran;
  }));
  ASSERT_TRUE(pool.Submit([&] {
    outside.release();
    ++ran;
  }));
  pool.Wait();
  EXPECT_EQ(ran, 2);
  EXPECT_EQ(pool.busy(), 0u);
  // Off the pool's threads, stepping aside changes nothing.
  { WorkerPool::Waiting not_a_worker(pool); }
  EXPECT_EQ(pool.busy(), 0u);
}

TEST(WorkerPoolTest, IdleThreadsBeyondTheKeptFewEndAtOnce) {
  size_t before = ThreadCount();
  WorkerPool pool(16, std::chrono::hours(1), /*max_idle=*/2);
  std::latch all_running(16);
  for (int i = 0; i < 16; ++i) {
    ASSERT_TRUE(pool.Submit([&] {
      all_running.count_down();
      all_running.wait();
    }));
  }
  pool.Wait();
  // Within the (long) linger only the kept few stay; the last retired thread
  // may still be finishing.
  auto end = std::chrono::steady_clock::now() + 5s;
  while (ThreadCount() > before + 3 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_LE(ThreadCount(), before + 3);
}

}  // namespace
}  // namespace platform
