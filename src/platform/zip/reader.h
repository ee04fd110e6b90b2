// A zip reader over a file: the central directory (Zip64 included) and
// member readers for stored and deflated members that check the CRC-32 and
// the length at the end of each member.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/os/file.h"
#include "platform/base/io.h"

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
  uint32_t external_attributes = 0;

  // False when the attributes mark a folder, link, device, pipe, socket or
  // other special file. Unix hosts are judged by the file type in the upper
  // half of the attributes; others (or a Unix entry with no type) by the
  // MS-DOS folder bit.
  bool IsRegular() const;
};

// The contents of one member. Read fails with "zip: checksum error" or
// "zip: length mismatch" (kind kInvalid) at the end of the data when the
// contents disagree with the directory's CRC-32 or uncompressed size.
class ZipMemberReader : public Reader {
 public:
  virtual Status Close() = 0;
};

// Move-only; the file stays open until destruction. Not thread-safe.
class ZipReader {
 public:
  // Opens path and reads its central directory. A file that is no zip
  // archive fails with "zip: not a valid zip file" (kInvalid); file errors
  // keep the platform's wording.
  static Result<ZipReader> Open(const std::string& path);

  const std::vector<ZipMember>& members() const { return members_; }

  // A reader over member index's contents (stored or deflated; other
  // methods fail with "zip: unsupported compression algorithm"). It must
  // not outlive this ZipReader.
  Result<std::unique_ptr<ZipMemberReader>> OpenMember(size_t index);

 private:
  ZipReader(os::File file, std::vector<ZipMember> members, uint64_t directory_offset)
      : file_(std::move(file)), members_(std::move(members)), directory_offset_(directory_offset) {}

  os::File file_;
  std::vector<ZipMember> members_;
  uint64_t directory_offset_ = 0;  // member data must end before it
};

}  // namespace platform::zip
