// The zip reader's reading of records: the central directory and the check
// that the records tile the archive, over any source of positioned reads, so
// that an archive can be checked from the file (ZipReader) or from the
// records kept while it streamed past (ZipStream) by the same code. For the
// zip library's own files only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/base/io.h"
#include "platform/zip/reader.h"

namespace platform::zip {

inline uint16_t Get16(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return static_cast<uint16_t>(u[0] | (u[1] << 8));
}
inline uint32_t Get32(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return static_cast<uint32_t>(u[0]) | (static_cast<uint32_t>(u[1]) << 8) |
         (static_cast<uint32_t>(u[2]) << 16) | (static_cast<uint32_t>(u[3]) << 24);
}
inline uint64_t Get64(const char* p) {
  return static_cast<uint64_t>(Get32(p)) | (static_cast<uint64_t>(Get32(p + 4)) << 32);
}

// "zip: not a valid zip file" (kInvalid).
std::unexpected<Error> FormatError();

// The fixed part of a local header: its fields (flags, method, CRC-32 and
// sizes as written, before any Zip64 field) and the lengths of the name and
// extra field that follow it.
struct LocalHeader {
  ZipMember fields;
  size_t name_len = 0;
  size_t extra_len = 0;
};

// Parses the kLocalHeaderLen bytes of fixed; a wrong signature is a format
// error.
Result<LocalHeader> ParseLocalHeader(std::string_view fixed);

// Replaces the sizes of m that hold the 32-bit sentinel (as flagged) by the
// values of the Zip64 field in extra; a missing or short field is a format
// error.
Status ApplyZip64(ZipMember& m, std::string_view extra, bool big_usize, bool big_csize,
                  bool big_offset);

// Whether extra holds a field with the wanted ID.
bool HasExtra(std::string_view extra, uint16_t wanted);

// Reads the central directory of the size-byte archive in src and checks
// the layout as ZipReader::Open documents it, with its failures; the
// members come back with their data offsets set. window is how far ahead a
// read may fetch beyond the bytes it needs (1: exactly those bytes).
Result<std::vector<ZipMember>> ReadMembers(const Context& ctx, ReaderAt& src, uint64_t size,
                                           size_t window);

}  // namespace platform::zip
