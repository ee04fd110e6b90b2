// Progress of a batch submission for a person watching a terminal: which
// item is being hashed or uploaded, how far it got and how fast.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "model/records.h"

namespace agent {

enum class Phase { kHashing, kArchiving, kUploading };

// Receives the steps of each item. Calls for one item come in order: Start,
// any number of Advance, at most one Sent, Finish. Advance and Sent may be
// called from a thread other than the one that called Start;
// implementations must be thread-safe.
class Progress {
 public:
  virtual ~Progress() = default;
  virtual void Start(const std::string& item_id) = 0;
  // done bytes of the phase so far; total is an estimate, 0 when unknown.
  virtual void Advance(Phase phase, int64_t done, int64_t total) = 0;
  // The last of the item's bytes bytes has left; its answer is awaited.
  virtual void Sent(int64_t bytes) {}
  virtual void Finish(const model::ItemResult& result) = 0;
};

// Redraws one line per item on out (a terminal) with a carriage return, at
// most four times a second, and ends it with a line feed when the item ends.
// Once an item's bytes have all left, the line says how long its answer has
// been awaited, redrawn each second by a thread of its own until the answer
// comes.
class TerminalProgress : public Progress {
 public:
  explicit TerminalProgress(std::FILE* out) : out_(out) {}
  ~TerminalProgress() override;
  TerminalProgress(const TerminalProgress&) = delete;
  TerminalProgress& operator=(const TerminalProgress&) = delete;

  void Start(const std::string& item_id) override;
  void Advance(Phase phase, int64_t done, int64_t total) override;
  void Sent(int64_t bytes) override;
  void Finish(const model::ItemResult& result) override;

 private:
  using Clock = std::chrono::steady_clock;
  void drawLocked(const std::string& text);
  void drawWaitingLocked(Clock::time_point now);
  // The redrawing thread: one line a second while an answer is awaited.
  void tick();

  std::FILE* out_;
  std::mutex mu_;
  std::string item_id_;
  bool has_phase_ = false;  // no Advance yet for the current item
  Phase phase_ = Phase::kHashing;
  int64_t done_ = 0;
  int64_t total_ = 0;
  Clock::time_point phase_start_;
  Clock::time_point last_draw_;
  size_t last_width_ = 0;
  bool waiting_ = false;  // the item's bytes have all left
  int64_t sent_ = 0;
  Clock::time_point sent_at_;
  bool closing_ = false;
  std::condition_variable wake_;  // waiting began or ended, or closing
  std::thread ticker_;            // started at the first Sent
};

// "512 B", "1.5 KiB", "12.3 MiB", "1.0 GiB".
std::string FormatBytes(double bytes);

}  // namespace agent
