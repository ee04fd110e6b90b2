/*
 * Reads each frame of a task once. openFrame checks a relative path and opens it beneath a granted
 * root. readFrame streams the open file through contextReader into a SHA-256 and an optional copy,
 * then queries its status and closes it. frameUnchanged compares that status with one taken before
 * reading. digestLine turns the results into one line of the manifest digest.
 */
#include "agent/frames.h"

#include "platform/json/json.h"
#include "platform/os/path.h"
#include "roots/granted.h"

namespace agent {

platform::Result<size_t> contextReader::Read(std::span<char> buf) {
  // The context is checked before every read, so cancelling it stops readFrame's loop at the next
  // buffer rather than at the end of the file.
  if (auto err = ctx_->Err()) return platform::Fail(*err);
  return src_.Read(buf);
}

std::string digestLine(const std::string& relative, int64_t frame, int64_t bytes,
                       int64_t mtime_ns, const std::string& sha256) {
  platform::json::Value line = platform::json::Value::array({relative, frame, bytes, mtime_ns, sha256});
  return platform::json::Marshal(line) + "\n";
}

platform::Result<frameRead> readFrame(const platform::ContextPtr& ctx, platform::os::File& file,
                                      platform::Writer* copy, std::span<char> buf) {
  contextReader src(file, ctx);
  platform::Sha256 sha;
  frameRead r;
  for (;;) {
    auto n = src.Read(buf);
    if (!n) return platform::Fail(n.error());
    if (*n == 0) break;
    std::string_view chunk(buf.data(), *n);
    sha.Update(chunk);
    r.bytes += static_cast<int64_t>(*n);
    if (copy) {
      if (auto s = copy->Write(chunk); !s) return platform::Fail(s.error());
    }
  }
  auto after = file.Stat();
  if (!after) return platform::Fail(after.error());
  if (auto closed = file.Close(); !closed) return platform::Fail(closed.error());
  r.after = *after;
  r.sha256 = sha.HexDigest();
  return r;
}

platform::Result<platform::os::File> openFrame(const platform::Result<platform::os::DirHandle>& root,
                                               const std::string& relative) {
  if (!root) return platform::Fail(root.error());
  std::string native = platform::os::FromSlash(relative);
  if (auto ok = roots::validateRelative(native); !ok) return platform::Fail(ok.error());
  return roots::openRegular(*root, native);
}

// The third test catches a read whose length disagrees with the status, for example 8 bytes read
// from a file whose size is 10 both before and after.
bool frameUnchanged(const platform::os::FileInfo& before, const frameRead& read) {
  return before.size == read.after.size && before.mtime_ns == read.after.mtime_ns &&
         read.bytes == read.after.size;
}

}  // namespace agent
