// The parts of file.h that need no system call of their own.
#include "platform/os/file.h"

namespace platform::os {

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
