/*
 * Answers validation tasks. validateSequence checks that a granted root holds every frame of
 * [start, end]. It reads frames in parallel through checkFrame, then folds their outcomes in frame
 * order into a state, a frame count, a byte total and a SHA-256 digest of one digestLine per frame
 * read. pollValidations fetches tasks and skips expired ones. It runs each remaining task under a
 * context that ends at its expires_at, then posts the result back with the session ID. An ended
 * outer context or a failed acknowledgement stops the loop.
 */
#include "agent/validation.h"

#include <vector>

#include "agent/frames.h"
#include "agent/session.h"
#include "platform/base/clock.h"
#include "platform/base/crypto.h"
#include "platform/base/parallel.h"
#include "platform/os/dir_handle.h"
#include "roots/granted.h"

namespace agent {

namespace {

using platform::json::Value;

constexpr size_t kReadBuffer = 1 << 20;
constexpr size_t kMaxMissingListed = 100;

// What checking one frame found; the task's state is decided from these in
// frame order.
struct frameCheck {
  enum Kind { kRead, kMissing, kUnreadable, kChanged, kStopped } kind = kUnreadable;
  std::string relative;
  frameRead read;
};

// Opens, reads and hashes one frame beneath root. kStopped ends the task:
// the context ended, or the pattern cannot name this frame.
frameCheck checkFrame(const platform::ContextPtr& ctx,
                      const platform::Result<platform::os::DirHandle>& root,
                      const std::string& pattern, int64_t frame, std::vector<char>& buf) {
  frameCheck c;
  auto relative = roots::FormatFrame(pattern, frame);
  // The context is checked before each frame, so once it ends every remaining frame reports
  // kStopped; a pattern that cannot name this frame number stops the task the same way.
  if (ctx->Done() || !relative) {
    c.kind = frameCheck::kStopped;
    return c;
  }
  c.relative = std::move(*relative);
  auto file = openFrame(root, c.relative);
  if (!file) {
    // Only a not-found error counts as missing. A root that could not be opened therefore yields
    // missing or unreadable frames according to its own error kind.
    c.kind = file.error().Is(platform::ErrorKind::kNotFound) ? frameCheck::kMissing
                                                             : frameCheck::kUnreadable;
    return c;
  }
  // c.kind is still kUnreadable here, so a failed stat, a non-regular file or a failed read each
  // return an unreadable frame without setting it.
  auto before = file->Stat();
  if (!before || !before->is_regular) return c;
  // Each worker slot owns one buffer, sized on its first frame and reused for later frames.
  if (buf.empty()) buf.resize(kReadBuffer);
  auto read = readFrame(ctx, *file, nullptr, buf);
  if (!read) return c;
  c.read = std::move(*read);
  // frameUnchanged compares the stat taken before reading with what the read saw afterwards; any
  // difference marks the frame source_changed.
  c.kind = frameUnchanged(*before, c.read) ? frameCheck::kRead : frameCheck::kChanged;
  return c;
}

// Whether [start, end] is a range of at most 10,000 frames.
bool validRange(int64_t start, int64_t end) {
  // The subtraction is done unsigned so extreme int64 values cannot overflow; with end >= start
  // the difference is exact. Example: start 1, end 10000 gives 9999 and passes with 10,000 frames,
  // while end 10001 fails.
  return end >= start && static_cast<uint64_t>(end) - static_cast<uint64_t>(start) <= 9999;
}

}  // namespace

// An empty missing_frames list is written explicitly as an empty JSON array.
Value toJSON(const validationResult& r) {
  Value v = Value::object();
  v["session_id"] = r.session_id;
  v["request_id"] = r.request_id;
  v["state"] = r.state;
  v["frame_count"] = r.frame_count;
  v["total_bytes"] = r.total_bytes;
  v["missing_frames"] = r.missing_frames.empty() ? Value::array() : Value(r.missing_frames);
  v["manifest_digest"] = r.manifest_digest;
  return v;
}

validationResult validateSequence(const platform::ContextPtr& ctx, const roots::Grants& grants,
                                  const workTask& task, Progress* progress) {
  validationResult r;
  r.request_id = task.request_id;
  r.state = "ready";
  // An unmapped root or a bad range ends the task before any file is opened, leaving frame_count 0
  // and no digest.
  auto granted = grants.find(task.root_id);
  if (granted == grants.end()) {
    r.state = "root_unmapped";
    return r;
  }
  if (!validRange(task.start, task.end)) {
    r.state = "unreadable";
    return r;
  }
  // One handle on the granted folder for the whole task, so a folder swapped
  // for a link meanwhile cannot redirect later frames. When it cannot be
  // opened, every frame fails to open with that error.
  auto root = platform::os::DirHandle::Open(granted->second);
  // Frames are read on every core; their outcomes and digest lines are taken
  // in frame order, so the result is the one a single pass would give.
  size_t threads = platform::DefaultParallelism();
  // ForEachOrdered passes each worker its slot index, which selects that worker's own buffer, so
  // buffers are never shared.
  std::vector<std::vector<char>> bufs(threads);
  platform::Sha256 digest;
  // The count is end - start + 1, at most 10,000 after validRange. Example: start 5, end 7 gives 3
  // items, and i = 0..2 maps to frames 5, 6 and 7.
  platform::ForEachOrdered<frameCheck>(
      static_cast<size_t>(task.end - task.start) + 1, threads,
      [&](size_t i, size_t slot) {
        return checkFrame(ctx, root, task.pattern, task.start + static_cast<int64_t>(i), bufs[slot]);
      },
      [&](size_t i, frameCheck& c) {
        const int64_t frame = task.start + static_cast<int64_t>(i);
        // Missing replaces only ready, while unreadable and source_changed overwrite any earlier
        // state, so the last of those two in frame order wins. Example: frame 3 missing, then
        // frame 4 changed, gives source_changed, with missing_frames still [3]. kStopped is the
        // only case that returns false.
        switch (c.kind) {
          case frameCheck::kStopped:
            r.state = "unreadable";
            return false;
          case frameCheck::kMissing:
            if (r.state == "ready") r.state = "missing_frames";
            // Missing frames past the first 100 still set the state but are not listed; the list
            // is ascending because this fold runs in frame order.
            if (r.missing_frames.size() < kMaxMissingListed) r.missing_frames.push_back(frame);
            break;
          case frameCheck::kUnreadable:
            r.state = "unreadable";
            break;
          case frameCheck::kChanged:
            r.state = "source_changed";
            break;
          case frameCheck::kRead:
            // Only frames read unchanged feed the digest, the counts and the progress, in frame
            // order, so the digest does not depend on thread timing.
            digest.Update(digestLine(c.relative, frame, c.read.bytes, c.read.after.mtime_ns,
                                     c.read.sha256));
            r.frame_count++;
            r.total_bytes += c.read.bytes;
            if (progress) progress->Advance(Phase::kHashing, r.total_bytes, 0);
            break;
        }
        return true;
      });
  // The digest is published only if no frame changed the state; otherwise manifest_digest stays
  // empty.
  if (r.state == "ready") r.manifest_digest = digest.HexDigest();
  return r;
}

platform::Status pollValidations(const platform::ContextPtr& ctx, const RuntimeConfig& config,
                                 const RuntimeState& state) {
  const std::string node = "/edge/agents/" + state.NodeID;
  auto tasks = pollTasks(ctx, config, state, "validations");
  if (!tasks) return platform::Fail(tasks.error());
  const roots::Grants none;
  const roots::Grants& grants = config.RootGrants ? *config.RootGrants : none;
  for (const auto& task : *tasks) {
    // A task whose expires_at cannot be parsed, or has passed, is skipped without any
    // acknowledgement.
    auto expires = platform::ParseRFC3339(task.expires_at);
    auto now = std::chrono::system_clock::now();
    if (!expires || now > *expires) continue;
    // The wall-clock time left until expires_at is converted into a deadline on platform::Clock
    // for the task's context.
    auto deadline = platform::Clock::now() +
                    std::chrono::duration_cast<platform::Clock::duration>(*expires - now);
    auto taskCtx = platform::Context::WithDeadline(ctx, deadline);
    Progress* progress = config.TaskProgress.get();
    if (progress) progress->Start("validate " + task.draft_id + "/" + task.item_id);
    validationResult result = validateSequence(taskCtx, grants, task, progress);
    taskCtx->Cancel();
    if (progress) {
      model::ItemResult shown;
      shown.state = result.state;
      progress->Finish(shown);
    }
    result.session_id = state.SessionID;
    // Only the outer context is checked. A task that ran out of its own time still has its result
    // (unreadable) acknowledged, while an ended outer context drops the result and returns the
    // context's error.
    if (auto err = ctx->Err()) return platform::Fail(*err);
    auto acked = runtimeRequest(ctx, "POST",
                                node + "/validations/" + task.draft_id + "/" + task.item_id,
                                toJSON(result), config);
    // A failed acknowledgement stops the loop, so later tasks in this poll are left unhandled.
    if (!acked) return platform::Fail(acked.error().Wrap("validation acknowledgement"));
  }
  return {};
}

}  // namespace agent
