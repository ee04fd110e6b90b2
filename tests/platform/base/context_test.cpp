/*
 * Tests Context cancellation. Cancel and deadlines pass from parent to child but not back up.
 * OnDone actions run once when the context ends, or at once if it already has, and the first end
 * reason is kept.
 */
#include "platform/base/context.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace platform {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, CancelReachesChildrenAndActions) {
  auto parent = Context::WithCancel(Context::Background());
  auto child = Context::WithCancel(parent);
  std::atomic<int> ran = 0;
  child->OnDone([&] { ++ran; });
  // OnDone returns a handle, and removing it before cancel means the +100 action never runs, so
  // ran ends at 1.
  auto removed = child->OnDone([&] { ran += 100; });
  child->RemoveAction(removed);
  EXPECT_FALSE(child->Done());
  parent->Cancel();
  // The parent's Cancel ends the child too, with kCanceled.
  ASSERT_TRUE(child->Done());
  EXPECT_EQ(child->Err()->message(), "context canceled");
  EXPECT_TRUE(child->Err()->Is(ErrorKind::kCanceled));
  EXPECT_EQ(ran, 1);
  // Registering on an ended context runs at once.
  child->OnDone([&] { ++ran; });
  EXPECT_EQ(ran, 2);
}

TEST(ContextTest, DeadlineEndsWithDeadlineError) {
  auto ctx = Context::WithTimeout(Context::Background(), 20ms);
  // WaitFor returns true once the context ends within the wait, and 5 s leaves ample room over the
  // 20 ms timeout.
  EXPECT_TRUE(ctx->WaitFor(5s));
  EXPECT_EQ(ctx->Err()->message(), "context deadline exceeded");
  EXPECT_TRUE(ctx->Err()->Is(ErrorKind::kDeadlineExceeded));
  // A child cannot outlive its parent's deadline.
  auto parent = Context::WithTimeout(Context::Background(), 10ms);
  auto child = Context::WithTimeout(parent, 1h);
  EXPECT_TRUE(child->WaitFor(5s));
  EXPECT_TRUE(child->Err()->Is(ErrorKind::kDeadlineExceeded));
  // Cancel after the fact keeps the first reason.
  child->Cancel();
  EXPECT_TRUE(child->Err()->Is(ErrorKind::kDeadlineExceeded));
}

TEST(ContextTest, ChildCancelLeavesParentRunning) {
  auto parent = Context::WithCancel(Context::Background());
  {
    auto child = Context::WithCancel(parent);
    // Ending a child reaches neither its parent nor Background.
    child->Cancel();
  }
  EXPECT_FALSE(parent->Done());
  EXPECT_FALSE(Context::Background()->Done());
}

}  // namespace
}  // namespace platform
