// Console control events as cancellation, raised in this process's console;
// and the end of the session, told to the process's hidden window.
#include "platform/os/signals.h"

#include <windows.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "testing/basics.h"

namespace platform::os {
namespace {

// A console of its own, so the events reach this process (and only the
// processes sharing it).
bool EnsureConsole() {
  if (::GetConsoleWindow() != nullptr) return true;
  DWORD mode = 0;
  if (::GetConsoleMode(::GetStdHandle(STD_INPUT_HANDLE), &mode)) return true;
  return ::AllocConsole() != 0;
}

bool RunningOnWine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// scripts/windows.sh runs the tests with a terminal as standard input, so
// that Wine gives them a console.
TEST(WindowsSignalContext, CtrlCAndCtrlBreakCancelEveryLiveContext) {
  ASSERT_TRUE(EnsureConsole()) << "no console: " << ::GetLastError();
  // Ctrl+C reaches a process only when its console input processes it.
  ASSERT_TRUE(::SetConsoleCtrlHandler(nullptr, FALSE));
  for (DWORD event : {DWORD{CTRL_C_EVENT}, DWORD{CTRL_BREAK_EVENT}}) {
    SCOPED_TRACE(event);
    auto first = SignalContext::Notify(Context::Background());
    auto second = SignalContext::Notify(Context::Background());
    ASSERT_TRUE(first && second);
    EXPECT_FALSE(first->context()->Done());
    if (!::GenerateConsoleCtrlEvent(event, 0)) {
      // Wine raises Ctrl+C in a console but not Ctrl+Break.
      if (event == CTRL_BREAK_EVENT && RunningOnWine()) continue;
      FAIL() << "GenerateConsoleCtrlEvent: " << ::GetLastError();
    }
    // The system's handler thread cancels; wait for it, not for a time.
    EXPECT_TRUE(first->context()->WaitFor(std::chrono::seconds(30)));
    EXPECT_TRUE(second->context()->WaitFor(std::chrono::seconds(30)));
    EXPECT_EQ(first->context()->Err()->message(), "context canceled");

    // A second event is absorbed while one context still watches: the
    // process goes on.
    first->Stop();
    auto third = SignalContext::Notify(Context::Background());
    ASSERT_TRUE(third);
    ASSERT_TRUE(::GenerateConsoleCtrlEvent(event, 0));
    EXPECT_TRUE(third->context()->WaitFor(std::chrono::seconds(30)));
    second->Stop();
    third->Stop();
  }
}

// This process's window that hears the end of the session, or null.
HWND SessionWindow() {
  HWND window = nullptr;
  while ((window = ::FindWindowExW(nullptr, window, L"TarnovalEdgeSessionEnd", nullptr))) {
    DWORD pid = 0;
    ::GetWindowThreadProcessId(window, &pid);
    if (pid == ::GetCurrentProcessId()) return window;
  }
  return nullptr;
}

// A program that loads user32.dll hears log-off and shutdown as the end of
// its session, told to its top-level windows. Wine cannot end a session, so
// the test tells the window as the system would.
TEST(WindowsSignalContext, SessionEndCancelsAndHoldsTheProcessUntilTheRunStops) {
  auto watched = SignalContext::Notify(Context::Background());
  ASSERT_TRUE(watched);
  HWND window = nullptr;
  ASSERT_TRUE(testing_util::WaitUntil([&] { return (window = SessionWindow()) != nullptr; }));
  EXPECT_EQ(::SendMessageW(window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF), TRUE);
  EXPECT_FALSE(watched->context()->Done());  // asking is not ending

  std::atomic<bool> answered = false;
  std::thread session([&] {
    ::SendMessageW(window, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF);
    answered = true;
  });
  EXPECT_TRUE(watched->context()->WaitFor(std::chrono::seconds(30)));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(answered);  // still winding down
  watched->Stop();
  session.join();
  EXPECT_TRUE(answered);
}

TEST(WindowsSignalContext, EndsWithItsParentAndMovesOwnership) {
  auto parent = Context::WithCancel(Context::Background());
  auto watched = SignalContext::Notify(parent);
  ASSERT_TRUE(watched);
  SignalContext moved = std::move(*watched);
  parent->Cancel();
  EXPECT_TRUE(moved.context()->Done());
  moved.Stop();
  moved.Stop();  // a no-op the second time
}

}  // namespace
}  // namespace platform::os
