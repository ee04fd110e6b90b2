#include "platform/base/parallel.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace platform {
namespace {

// Results arrive in index order whatever order the work finishes in, and a
// false from take stops the work that has not started.
TEST(ForEachOrderedTest, TakesInOrderAndStopsWhenTold) {
  for (size_t threads : {1, 2, 8}) {
    SCOPED_TRACE(threads);
    std::vector<size_t> seen;
    std::atomic<size_t> ran{0};
    ForEachOrdered<std::string>(
        100, threads,
        [&](size_t i, size_t slot) {
          EXPECT_LT(slot, threads);
          ++ran;
          // Early indices finish last.
          if (i < 4) std::this_thread::sleep_for(std::chrono::milliseconds(4 - i));
          return std::to_string(i);
        },
        [&](size_t i, std::string& r) {
          EXPECT_EQ(r, std::to_string(i));
          seen.push_back(i);
          return true;
        });
    ASSERT_EQ(seen.size(), 100u);
    for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], i);

    ran = 0;
    size_t taken = 0;
    ForEachOrdered<int>(
        1000, threads, [&](size_t i, size_t) { ++ran; return static_cast<int>(i); },
        [&](size_t i, int&) {
          ++taken;
          return i < 9;
        });
    EXPECT_EQ(taken, 10u);
    EXPECT_LE(ran.load(), 10 + 2 * threads);  // never far ahead of what was taken
  }
  size_t none = 0;
  ForEachOrdered<int>(0, 4, [](size_t, size_t) { return 0; }, [&](size_t, int&) { return ++none > 0; });
  EXPECT_EQ(none, 0u);
}

}  // namespace
}  // namespace platform
