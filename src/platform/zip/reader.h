// A zip reader over a file: the central directory (Zip64 included), a check
// of the whole layout against it, and member readers for stored and deflated
// members that check the CRC-32 and the length at the end of each member.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/base/io.h"
#include "platform/os/file.h"

namespace platform::zip {

// One central directory entry, with Zip64 values already applied.
struct ZipMember {
  std::string name;  // raw bytes as stored
  uint16_t made_by = 0;
  uint16_t flags = 0;
  uint16_t method = 0;
  uint32_t crc32 = 0;
  uint64_t compressed_size = 0;
  uint64_t uncompressed_size = 0;
  uint64_t header_offset = 0;
  uint64_t data_offset = 0;  // where the contents begin, after the local header
  uint32_t external_attributes = 0;

  // False when the attributes mark a folder, link, device, pipe, socket or
  // other special file. Unix hosts are judged by the file type in the upper
  // half of the attributes; others (or a Unix entry with no type) by the
  // MS-DOS folder bit.
  bool IsRegular() const;
};

// The contents of one member. Read fails with "zip: checksum error" or
// "zip: length mismatch" (kind kInvalid) at the end of the data when the
// contents disagree with the directory's CRC-32 or uncompressed size, and
// with the reader's context error once that context has ended.
class ZipMemberReader : public Reader {
 public:
  virtual Status Close() = 0;
};

// The failure a member reader reports at the end of m's contents when they
// had the CRC-32 crc and size bytes: "zip: length mismatch" or "zip:
// checksum error" (kind kInvalid); nothing when both agree with m.
Status CheckContents(const ZipMember& m, uint32_t crc, uint64_t size);

// Move-only; the file stays open until destruction. Not thread-safe.
class ZipReader {
 public:
  // Opens path, reads its central directory and checks the layout: the
  // members' records (local header, data, data descriptor) and then the
  // directory must follow each other in directory order from offset 0,
  // without gaps or overlaps, and each local header and data descriptor
  // must agree with its directory entry (name, method, CRC-32, sizes). So
  // no byte of the file is read as two members, and nothing hides between
  // them. Failures (kInvalid): "zip: not a valid zip file" for what is no
  // zip archive, "zip: data before the first member", "zip: overlapping
  // members", "zip: gap between members", "zip: member overlaps the central
  // directory", "zip: gap before the central directory", "zip: gap after the
  // central directory", "zip: local header mismatch for %q", "zip: data
  // descriptor mismatch for %q". File errors keep the platform's wording.
  // The check and every member read stop with ctx's error once ctx ends.
  static Result<ZipReader> Open(const ContextPtr& ctx, const std::string& path);
  // The same with a context that never ends.
  static Result<ZipReader> Open(const std::string& path);

  const std::vector<ZipMember>& members() const { return members_; }

  // A reader over member index's contents (stored or deflated; other
  // methods fail with "zip: unsupported compression algorithm"). It must
  // not outlive this ZipReader.
  Result<std::unique_ptr<ZipMemberReader>> OpenMember(size_t index);

 private:
  ZipReader(ContextPtr ctx, os::File file, std::vector<ZipMember> members)
      : ctx_(std::move(ctx)), file_(std::move(file)), members_(std::move(members)) {}

  ContextPtr ctx_;
  os::File file_;
  std::vector<ZipMember> members_;
};

}  // namespace platform::zip
