/*
 * Draws one overwritten terminal line per item, with all state guarded by mu_. Start resets the
 * item. Advance redraws at once on a phase change and otherwise at most every 250 ms. Sent
 * switches the line to a waiting message and wakes the ticker thread, which redraws it each whole
 * second until Finish or the destructor ends the wait.
 */
#include "agent/progress.h"

#include <cstdio>

#include "platform/flags/flags.h"

namespace agent {
namespace {

constexpr auto kRedrawInterval = std::chrono::milliseconds(250);

const char* phaseName(Phase phase) {
  switch (phase) {
    case Phase::kHashing: return "hashing";
    case Phase::kArchiving: return "archiving";
    case Phase::kUploading: return "uploading";
  }
  return "";
}

}  // namespace

std::string FormatBytes(double bytes) {
  static constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  int unit = 0;
  // The loop stops at index 4 so kUnits is never overrun; 1536 divides once to 1.5 and prints as
  // 1.5 KiB.
  while (bytes >= 1024 && unit < 4) {
    bytes /= 1024;
    ++unit;
  }
  char buf[48];
  if (unit == 0) {
    std::snprintf(buf, sizeof buf, "%.0f B", bytes);
  } else {
    std::snprintf(buf, sizeof buf, "%.1f %s", bytes, kUnits[unit]);
  }
  return buf;
}

TerminalProgress::~TerminalProgress() {
  {
    std::lock_guard lock(mu_);
    // closing_ is set under the lock before notifying, so tick cannot miss it between its check
    // and its wait; the join then keeps the thread from outliving the object.
    closing_ = true;
  }
  wake_.notify_all();
  if (ticker_.joinable()) ticker_.join();
}

void TerminalProgress::Start(const std::string& item_id) {
  std::lock_guard lock(mu_);
  item_id_ = item_id;
  waiting_ = false;
  has_phase_ = false;
  done_ = total_ = 0;
  phase_start_ = Clock::now();
  last_width_ = 0;
  drawLocked(item_id_ + ": resolving");
  last_draw_ = phase_start_;
}

void TerminalProgress::Advance(Phase phase, int64_t done, int64_t total) {
  std::lock_guard lock(mu_);
  auto now = Clock::now();
  bool changed = !has_phase_ || phase != phase_;
  if (changed) {
    has_phase_ = true;
    phase_ = phase;
    phase_start_ = now;
  }
  done_ = done;
  total_ = total;
  // done_ and total_ take every update even when the redraw is skipped, so the next drawn line
  // shows the latest counts.
  if (!changed && now - last_draw_ < kRedrawInterval) return;
  last_draw_ = now;

  std::string text = item_id_ + ": " + phaseName(phase_) + " " + FormatBytes(double(done_));
  // The total is an estimate (the body carries more than the frames), so it
  // is dropped once passed.
  if (total_ > 0 && done_ <= total_) text += " of " + FormatBytes(double(total_));
  double seconds = std::chrono::duration<double>(now - phase_start_).count();
  // The rate is bytes since the phase began over elapsed time, left out for the first 50 ms; 10
  // MiB after 2 s shows 5.0 MiB/s.
  if (seconds > 0.05) text += ", " + FormatBytes(double(done_) / seconds) + "/s";
  drawLocked(text);
}

void TerminalProgress::Sent(int64_t bytes) {
  std::lock_guard lock(mu_);
  waiting_ = true;
  sent_ = bytes;
  sent_at_ = Clock::now();
  drawWaitingLocked(sent_at_);
  // The thread is created only at the first Sent and serves every later item, sleeping on wake_
  // while nothing is awaited.
  if (!ticker_.joinable()) ticker_ = std::thread([this] { tick(); });
  wake_.notify_all();
}

void TerminalProgress::tick() {
  std::unique_lock lock(mu_);
  while (!closing_) {
    if (!waiting_) {
      wake_.wait(lock);
      continue;
    }
    // The next whole second of waiting.
    const auto waited = std::chrono::floor<std::chrono::seconds>(Clock::now() - sent_at_);
    // Aiming at sent_at_ plus whole seconds keeps redraws on second marks of the wait: woken 2.3 s
    // after sending, the next redraw falls at 3 s.
    const Clock::time_point next = sent_at_ + waited + std::chrono::seconds(1);
    wake_.wait_until(lock, next);
    // The wait can end early, or because of Finish or closing, so the line is redrawn only if
    // still waiting and the deadline has passed.
    if (waiting_ && !closing_ && Clock::now() >= next) drawWaitingLocked(next);
  }
}

void TerminalProgress::drawWaitingLocked(Clock::time_point now) {
  const auto waited = std::chrono::floor<std::chrono::seconds>(now - sent_at_);
  drawLocked(item_id_ + ": sent " + FormatBytes(double(sent_)) +
             ", waiting for the Relay's answer for " + platform::flags::FormatDuration(waited));
}

void TerminalProgress::Finish(const model::ItemResult& result) {
  std::lock_guard lock(mu_);
  waiting_ = false;
  std::string text = item_id_ + ": " + result.state;
  if (result.job) text += " " + result.job->job_id;
  if (!result.error.empty()) text += ": " + result.error;
  drawLocked(text);
  std::fputc('\n', out_);
  std::fflush(out_);
  // With the width reset, the next item's first line is not padded to the length of this finished
  // one.
  last_width_ = 0;
}

// Overwrites the current line; spaces blank out what a longer line left.
void TerminalProgress::drawLocked(const std::string& text) {
  std::string line = "\r" + text;
  if (text.size() < last_width_) line.append(last_width_ - text.size(), ' ');
  last_width_ = text.size();
  std::fwrite(line.data(), 1, line.size(), out_);
  std::fflush(out_);
}

}  // namespace agent
