// Console control events as cancellation: Ctrl+C (the interrupt), and
// Ctrl+Break, the console's close button, log-off and shutdown (the
// termination requests). Windows calls the handler on a thread of its own,
// so it cancels the contexts directly. After a close, log-off or shutdown
// event the system ends the process once the handler returns (or a few
// seconds later at the latest), so the handler waits there, for at most
// kWindDown, until the program has stopped watching, giving the run the
// chance to report its stop. The handler, once installed, stays: with no
// context watching it passes every event on, so the default (ending the
// process) applies again, and it is never removed while a handler thread
// may be inside it.
//
// A console program that loads user32.dll (the TLS library does) is not
// sent the log-off and shutdown events; the end of the session comes to its
// top-level windows instead. So a hidden window on a thread of its own
// takes WM_ENDSESSION and winds the run down the same way.
#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/os/signals.h"
#include "platform/os/win32.h"

namespace platform::os {
namespace {

constexpr auto kWindDown = std::chrono::seconds(4);
constexpr wchar_t kSessionWindowClass[] = L"TarnovalEdgeSessionEnd";

// Process-wide watch state; never destroyed, so a handler thread can rely on
// it until the process ends.
struct Watch {
  std::mutex mu;
  std::condition_variable stopped;  // contexts became empty
  std::map<uint64_t, ContextPtr> contexts;
  uint64_t next_id = 1;
  bool installed = false;  // installed for good
};

Watch& watch() {
  static Watch* w = new Watch;
  return *w;
}

// Cancels every watching context; with wind_down, then waits (at most
// kWindDown) until none watches. False when none was watching.
bool cancelAll(bool wind_down) {
  Watch& w = watch();
  std::vector<ContextPtr> to_cancel;
  {
    std::lock_guard lock(w.mu);
    if (w.contexts.empty()) return false;
    for (const auto& [id, ctx] : w.contexts) to_cancel.push_back(ctx);
  }
  for (const auto& ctx : to_cancel) ctx->Cancel();
  if (wind_down) {
    std::unique_lock lock(w.mu);
    w.stopped.wait_for(lock, kWindDown, [&] { return w.contexts.empty(); });
  }
  return true;
}

BOOL WINAPI onControl(DWORD event) {
  bool ending =
      event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT;
  // Not watching: the next handler, or the default, decides.
  return cancelAll(ending) ? TRUE : FALSE;
}

LRESULT CALLBACK onSessionMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_QUERYENDSESSION) return TRUE;  // the session may end
  if (message == WM_ENDSESSION) {
    if (wparam) (void)cancelAll(true);  // it does end, the process with it
    return 0;
  }
  return ::DefWindowProcW(window, message, wparam, lparam);
}

// Makes the hidden window and serves its messages for the rest of the
// process. Best effort: without a window station (a service) there is no
// session to end.
void watchSessionEnd() {
  std::thread([] {
    WNDCLASSW type{};
    type.lpfnWndProc = onSessionMessage;
    type.hInstance = ::GetModuleHandleW(nullptr);
    type.lpszClassName = kSessionWindowClass;
    if (::RegisterClassW(&type) == 0) return;
    // Top-level (message-only windows are not told of the session's end),
    // never shown.
    HWND window = ::CreateWindowExW(0, kSessionWindowClass, L"", WS_OVERLAPPED, 0, 0, 0, 0,
                                    nullptr, nullptr, type.hInstance, nullptr);
    if (window == nullptr) return;
    MSG message;
    while (::GetMessageW(&message, nullptr, 0, 0) > 0) ::DispatchMessageW(&message);
  }).detach();
}

}  // namespace

Result<SignalContext> SignalContext::Notify(const ContextPtr& parent) {
  Watch& w = watch();
  std::lock_guard lock(w.mu);
  if (!w.installed) {
    if (!::SetConsoleCtrlHandler(onControl, TRUE)) {
      return Fail(win32::LastError("SetConsoleCtrlHandler"));
    }
    watchSessionEnd();
    w.installed = true;
  }
  uint64_t id = w.next_id++;
  ContextPtr ctx = Context::WithCancel(parent);
  w.contexts.emplace(id, ctx);
  return SignalContext(std::move(ctx), id);
}

void SignalContext::Stop() {
  if (id_ == 0) return;
  Watch& w = watch();
  std::lock_guard lock(w.mu);
  w.contexts.erase(id_);
  id_ = 0;
  if (w.contexts.empty()) w.stopped.notify_all();
}

}  // namespace platform::os
