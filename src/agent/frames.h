// Reading the frames of a task once each: the context-bound reader, the
// per-frame digest line, and the one pass that hashes a frame (and copies
// it, when archiving) between two status queries.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "platform/base/context.h"
#include "platform/base/crypto.h"
#include "platform/base/error.h"
#include "platform/base/io.h"
#include "platform/os/dir_handle.h"
#include "platform/os/file.h"

namespace agent {

// Fails with the context's error, without reading, once ctx has ended.
class contextReader : public platform::Reader {
 public:
  contextReader(platform::Reader& src, platform::ContextPtr ctx) : src_(src), ctx_(std::move(ctx)) {}
  platform::Result<size_t> Read(std::span<char> buf) override;

 private:
  platform::Reader& src_;
  platform::ContextPtr ctx_;
};

// One line of the manifest digest: the compact JSON array [path, frame,
// bytes, mtime_ns, sha256] and a line feed.
std::string digestLine(const std::string& relative, int64_t frame, int64_t bytes,
                       int64_t mtime_ns, const std::string& sha256);

// What one pass over an open frame saw.
struct frameRead {
  int64_t bytes = 0;
  platform::os::FileInfo after;  // the status queried after reading
  std::string sha256;
};

// Reads file to its end through a context-bound reader into a fresh SHA-256
// (and into copy when given), queries its status again and closes it. Any
// failure of the read, the copy, the status query or the close is returned.
platform::Result<frameRead> readFrame(const platform::ContextPtr& ctx, platform::os::File& file,
                                      platform::Writer* copy, std::span<char> buf);

// Opens a frame's relative path (as the pattern gives it) beneath root, as
// the granted-access rules do; a root that could not be opened fails every
// frame with its error.
platform::Result<platform::os::File> openFrame(const platform::Result<platform::os::DirHandle>& root,
                                               const std::string& relative);

// Whether a frame stayed as its first status showed while it was read.
bool frameUnchanged(const platform::os::FileInfo& before, const frameRead& read);

}  // namespace agent
