// Sequence archives: the frames of a sealed manifest as one deterministic zip,
// the receiving side's check of such an archive, and file checksums.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "model/records.h"
#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/base/io.h"
#include "platform/os/dir_handle.h"
#include "platform/zip/reader.h"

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

// The lowercase SHA-256 of member index's contents, or the failure of
// reading them (the zip reader's end-of-data checks included).
using MemberDigest = std::function<platform::Result<std::string>(size_t index)>;

// VerifyArchive's tests of each member and of the whole, in its order and
// with its messages, over members whose directory and layout were already
// read and checked; the contents come from digestOf, asked for each member
// in turn once the tests before its contents have passed.
platform::Status VerifyMembers(const std::vector<platform::zip::ZipMember>& members,
                               const model::SequenceManifest& manifest,
                               const MemberDigest& digestOf);

struct FileChecksum {
  std::string sha256;  // 64 lowercase hexadecimal digits
  int64_t bytes = 0;
};

// The SHA-256 and byte count of the file at path, streamed.
platform::Result<FileChecksum> FileSHA256(const std::string& path);

}  // namespace transfer
