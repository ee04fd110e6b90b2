// The parts of file.h that need no system call of their own.
#include "platform/os/file.h"

#include "platform/os/path.h"

namespace platform::os {
namespace {

// The temporary sibling of path that WriteFileAtomic writes. Created
// writable: the mode step gives it its final mode once it is written (a
// leftover from a failed run keeps its old mode until then).
Result<File> createReplacement(const std::string& path, const ReplaceOptions& options) {
  const std::string dir = DirName(path);
  if (options.temp_name.empty()) return File::CreateTemp(dir, "." + BaseName(path) + ".*.tmp");
  return File::Create(JoinPath(dir, options.temp_name), 0600);
}

}  // namespace

Status WriteFileAtomic(const std::string& path, std::string_view data,
                       const ReplaceOptions& options, ReplaceStep* failed_step) {
  ReplaceStep step = ReplaceStep::kWrite;
  auto fail = [&](Error error) {
    if (failed_step != nullptr) *failed_step = step;
    return Fail(std::move(error));
  };
  auto tmp = createReplacement(path, options);
  if (!tmp) return fail(tmp.error());
  const std::string tmp_path = tmp->path();
  auto replaced = [&]() -> Status {
    if (auto s = tmp->Write(data); !s) return s;
    // Flushed before the rename so a crash cannot leave path empty.
    if (auto s = tmp->Sync(); !s) return s;
    step = ReplaceStep::kMode;
    if (auto s = tmp->Chmod(options.mode); !s) return s;
    step = ReplaceStep::kWrite;
    if (auto s = tmp->Close(); !s) return s;
    step = ReplaceStep::kRename;
    return Rename(tmp_path, path);
  }();
  if (!replaced) {
    (void)Remove(tmp_path);
    return fail(replaced.error());
  }
  (void)SyncPath(DirName(path));  // the rename itself, where the system needs it
  return {};
}

Status WriteBehindWriter::Write(std::string_view data) {
  if (auto s = file_.Write(data); !s) return s;
  written_ += static_cast<int64_t>(data.size());
  if (written_ - started_ >= step_) {
    (void)file_.StartWriteback(started_, written_ - started_);  // only a hint
    started_ = written_;
  }
  return {};
}

}  // namespace platform::os
