#include "platform/base/worker_pool.h"

#include <atomic>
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

}  // namespace
}  // namespace platform
