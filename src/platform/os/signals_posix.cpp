#include "platform/os/signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace platform::os {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM};

// Process-wide watch state; never destroyed, so the handler and the watcher
// thread can rely on it until the process ends.
struct Watch {
  std::mutex mu;
  std::map<uint64_t, ContextPtr> contexts;  // the live SignalContexts
  uint64_t next_id = 1;
  bool started = false;   // pipe and thread exist
  bool installed = false; // our handler is in place
  struct sigaction saved[std::size(kSignals)] = {};
};

Watch& watch() {
  static Watch* w = new Watch;
  return *w;
}

int g_pipe_write = -1;  // set once before the handler is first installed

void onSignal(int) {
  int saved_errno = errno;
  char byte = 1;
  // Non-blocking: when the pipe is full, a wake-up is already pending.
  (void)!::write(g_pipe_write, &byte, 1);
  errno = saved_errno;
}

void watchLoop(int read_fd) {
  char buf[64];
  for (;;) {
    ssize_t n = ::read(read_fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    std::vector<ContextPtr> to_cancel;
    {
      std::lock_guard lock(watch().mu);
      for (const auto& [id, ctx] : watch().contexts) to_cancel.push_back(ctx);
    }
    for (const auto& ctx : to_cancel) ctx->Cancel();
  }
}

// Makes the pipe and the watcher thread once. Requires watch().mu.
Status startLocked(Watch& w) {
  if (w.started) return {};
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(Error::FromErrno(errno, "pipe"));
  int flags = ::fcntl(fds[1], F_GETFL);
  if (flags < 0 || ::fcntl(fds[1], F_SETFL, flags | O_NONBLOCK) != 0) {
    int err = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    return Fail(Error::FromErrno(err, "fcntl"));
  }
  g_pipe_write = fds[1];
  std::thread(watchLoop, fds[0]).detach();
  w.started = true;
  return {};
}

// Requires watch().mu.
Status installLocked(Watch& w) {
  if (w.installed) return {};
  struct sigaction action = {};
  action.sa_handler = onSignal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (size_t i = 0; i < std::size(kSignals); ++i) {
    if (::sigaction(kSignals[i], &action, &w.saved[i]) != 0) {
      int err = errno;
      for (size_t j = 0; j < i; ++j) ::sigaction(kSignals[j], &w.saved[j], nullptr);
      return Fail(Error::FromErrno(err, "sigaction"));
    }
  }
  w.installed = true;
  return {};
}

// Requires watch().mu.
void restoreLocked(Watch& w) {
  if (!w.installed) return;
  for (size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &w.saved[i], nullptr);
  w.installed = false;
}

}  // namespace

Result<SignalContext> SignalContext::Notify(const ContextPtr& parent) {
  Watch& w = watch();
  std::lock_guard lock(w.mu);
  if (auto s = startLocked(w); !s) return Fail(s.error());
  if (auto s = installLocked(w); !s) return Fail(s.error());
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
  if (w.contexts.empty()) restoreLocked(w);
}

}  // namespace platform::os
