// Sequence archives: the frames of a sealed manifest as one deterministic zip,
// the receiving side's check of such an archive, and file checksums.
#pragma once

#include <cstdint>
#include <string>

#include "model/records.h"
#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/base/io.h"
#include "platform/os/dir_handle.h"

namespace transfer {

// Packs the manifest's files, opened beneath root (a handle on the folder
// its root ID is granted to), into a zip written to out in one forward pass:
// one stored member per file in manifest order, named by its path. Every
// file is opened through root, so all come from the folder the handle holds.
// Contents are not compared with the manifest. On failure the archive is
// still closed (it ends with a directory of the members so far) and the
// caller must treat the output as void; a file that cannot be opened fails
// with "open granted file %q: %w".
platform::Status WriteArchive(platform::Writer& out, const platform::os::DirHandle& root,
                              const model::SequenceManifest& manifest);
// The same beneath root_path, opened once for the whole archive.
platform::Status WriteArchive(platform::Writer& out, const std::string& root_path,
                              const model::SequenceManifest& manifest);

// Nothing when the archive at archive_path holds exactly the manifest's
// files (safe regular members, no extras or duplicates, matching sizes and
// lowercase SHA-256 digests), else the first failure. The zip reader refuses
// a layout in which members share, skip or hide bytes before any member is
// read. Stops with ctx's error ("context canceled") as soon as ctx ends,
// checked for every buffer read.
platform::Status VerifyArchive(const platform::ContextPtr& ctx, const std::string& archive_path,
                               const model::SequenceManifest& manifest);
// The same with a context that never ends.
platform::Status VerifyArchive(const std::string& archive_path,
                               const model::SequenceManifest& manifest);

struct FileChecksum {
  std::string sha256;  // 64 lowercase hexadecimal digits
  int64_t bytes = 0;
};

// The SHA-256 and byte count of the file at path, streamed.
platform::Result<FileChecksum> FileSHA256(const std::string& path);

}  // namespace transfer
