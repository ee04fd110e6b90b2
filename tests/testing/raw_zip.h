// Hand-laid zip records, for archives that no well-behaved writer makes:
// members that share data, headers that disagree with the directory, bytes
// between records. The caller places every record and names every offset.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace testing_util {

// The fields that a local header and a directory entry share.
struct ZipFields {
  std::string name;
  uint16_t flags = 0;
  uint16_t method = 0;  // 0 stored, 8 deflated
  uint32_t crc = 0;
  uint32_t csize = 0;
  uint32_t usize = 0;
  std::string extra;
};

// The fields of a stored member holding data.
ZipFields StoredZipFields(std::string name, std::string_view data);
// The fields of a deflated member holding data; its compressed bytes go to
// *compressed.
ZipFields DeflatedZipFields(std::string name, std::string_view data, std::string* compressed);

std::string ZipLocalHeader(const ZipFields& f);
// A directory entry made by Unix for a regular file, its record at offset.
std::string ZipCentralHeader(const ZipFields& f, uint32_t offset);
// A data descriptor, with or without its signature, with 4- or 8-byte sizes.
std::string ZipDescriptor(uint32_t crc, uint64_t csize, uint64_t usize, bool signature = true,
                          bool wide = false);
// The end record of a directory of count entries.
std::string ZipEnd(uint16_t count, uint32_t directory_size, uint32_t directory_offset);

// records (laid from offset 0), then the entries as the directory, then its
// end record.
std::string LayOutZip(const std::string& records, const std::vector<std::string>& entries);

}  // namespace testing_util
