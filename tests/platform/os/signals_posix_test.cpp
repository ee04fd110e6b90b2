// Interrupt and termination signals as cancellation, raised in this process.
#include "platform/os/signals.h"

#include <signal.h>

#include <chrono>

#include <gtest/gtest.h>

namespace platform::os {
namespace {

bool handlerIsDefault(int sig) {
  struct sigaction current {};
  EXPECT_EQ(::sigaction(sig, nullptr, &current), 0);
  return current.sa_handler == SIG_DFL;
}

TEST(SignalContext, EverySignalCancelsEveryLiveContextThenDefaultsReturn) {
  ASSERT_TRUE(handlerIsDefault(SIGINT));
  ASSERT_TRUE(handlerIsDefault(SIGTERM));
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    auto first = SignalContext::Notify(Context::Background());
    auto second = SignalContext::Notify(Context::Background());
    ASSERT_TRUE(first && second);
    EXPECT_FALSE(first->context()->Done());
    ASSERT_EQ(::raise(sig), 0);
    // The watcher thread cancels; wait for it, not for a time.
    EXPECT_TRUE(first->context()->WaitFor(std::chrono::seconds(30)));
    EXPECT_TRUE(second->context()->WaitFor(std::chrono::seconds(30)));
    EXPECT_EQ(first->context()->Err()->message(), "context canceled");

    // A second signal is absorbed while one context still watches.
    first->Stop();
    EXPECT_FALSE(handlerIsDefault(sig));
    ASSERT_EQ(::raise(sig), 0);
    second->Stop();
    EXPECT_TRUE(handlerIsDefault(SIGINT));
    EXPECT_TRUE(handlerIsDefault(SIGTERM));
  }
}

TEST(SignalContext, EndsWithItsParentAndMovesOwnership) {
  auto parent = Context::WithCancel(Context::Background());
  auto watched = SignalContext::Notify(parent);
  ASSERT_TRUE(watched);
  SignalContext moved = std::move(*watched);
  EXPECT_FALSE(handlerIsDefault(SIGTERM));
  parent->Cancel();
  EXPECT_TRUE(moved.context()->Done());
  moved.Stop();
  EXPECT_TRUE(handlerIsDefault(SIGTERM));
}

}  // namespace
}  // namespace platform::os
