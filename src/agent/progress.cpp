#include "agent/progress.h"

#include <cstdio>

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

void TerminalProgress::Start(const std::string& item_id) {
  std::lock_guard lock(mu_);
  item_id_ = item_id;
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
  if (!changed && now - last_draw_ < kRedrawInterval) return;
  last_draw_ = now;

  std::string text = item_id_ + ": " + phaseName(phase_) + " " + FormatBytes(double(done_));
  // The total is an estimate (the body carries more than the frames), so it
  // is dropped once passed.
  if (total_ > 0 && done_ <= total_) text += " of " + FormatBytes(double(total_));
  double seconds = std::chrono::duration<double>(now - phase_start_).count();
  if (seconds > 0.05) text += ", " + FormatBytes(double(done_) / seconds) + "/s";
  drawLocked(text);
}

void TerminalProgress::Finish(const model::ItemResult& result) {
  std::lock_guard lock(mu_);
  std::string text = item_id_ + ": " + result.state;
  if (result.job) text += " " + result.job->job_id;
  if (!result.error.empty()) text += ": " + result.error;
  drawLocked(text);
  std::fputc('\n', out_);
  std::fflush(out_);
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
