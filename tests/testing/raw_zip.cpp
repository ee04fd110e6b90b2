/*
 * Builds ZIP archive pieces byte by byte so tests can lay out archives field by field. The
 * *ZipFields functions fill in the metadata for stored or deflated data. The header, descriptor
 * and end functions turn fields into little-endian records. LayOutZip joins local records, central
 * directory entries and an end record whose offsets it derives from their sizes.
 */
#include "testing/raw_zip.h"

#include <zlib.h>

#include <stdexcept>

namespace testing_util {
namespace {

// Writes the low bytes of v, least significant first: Put(b, 0x0314, 2) appends 0x14 and then
// 0x03.
void Put(std::string& b, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) b.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

uint32_t Crc(std::string_view data) {
  // A CRC-32 started from 0, which is how zlib's crc32 begins a fresh checksum.
  return static_cast<uint32_t>(
      crc32_z(0, reinterpret_cast<const Bytef*>(data.data()), data.size()));
}

}  // namespace

ZipFields StoredZipFields(std::string name, std::string_view data) {
  ZipFields f;
  f.name = std::move(name);
  f.crc = Crc(data);
  f.csize = f.usize = static_cast<uint32_t>(data.size());
  return f;
}

ZipFields DeflatedZipFields(std::string name, std::string_view data, std::string* compressed) {
  z_stream z{};
  // Negative window bits make raw deflate data with no zlib header or trailer, which is how ZIP
  // method 8 stores it.
  if (deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  // compressed must not be null. deflateBound sizes the buffer so that one Z_FINISH call can
  // finish the stream. The buffer is cut to total_out before deflateEnd, and the error is thrown
  // only after this cleanup.
  compressed->assign(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(compressed->data());
  z.avail_out = static_cast<uInt>(compressed->size());
  const int rc = deflate(&z, Z_FINISH);
  compressed->resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate failed");
  ZipFields f;
  f.name = std::move(name);
  f.method = 8;
  f.crc = Crc(data);
  f.csize = static_cast<uint32_t>(compressed->size());
  f.usize = static_cast<uint32_t>(data.size());
  return f;
}

std::string ZipLocalHeader(const ZipFields& f) {
  std::string b;
  Put(b, 0x04034b50, 4);
  Put(b, 20, 2);  // version needed
  Put(b, f.flags, 2);
  Put(b, f.method, 2);
  Put(b, 0, 4);  // MS-DOS time and date
  Put(b, f.crc, 4);
  Put(b, f.csize, 4);
  Put(b, f.usize, 4);
  Put(b, f.name.size(), 2);
  Put(b, f.extra.size(), 2);
  return b + f.name + f.extra;
}

std::string ZipCentralHeader(const ZipFields& f, uint32_t offset) {
  std::string b;
  Put(b, 0x02014b50, 4);
  Put(b, 0x0314, 2);  // made by Unix
  Put(b, 20, 2);
  Put(b, f.flags, 2);
  Put(b, f.method, 2);
  Put(b, 0, 4);
  Put(b, f.crc, 4);
  Put(b, f.csize, 4);
  Put(b, f.usize, 4);
  Put(b, f.name.size(), 2);
  Put(b, f.extra.size(), 2);
  Put(b, 0, 2);  // comment
  Put(b, 0, 2);  // disk
  Put(b, 0, 2);  // internal attributes
  // The Unix mode of a regular file goes in the upper 16 bits of the external attributes.
  Put(b, 0100644u << 16, 4);
  // offset is where this entry's local header starts in the archive.
  Put(b, offset, 4);
  return b + f.name + f.extra;
}

std::string ZipDescriptor(uint32_t crc, uint64_t csize, uint64_t usize, bool signature, bool wide) {
  std::string b;
  if (signature) Put(b, 0x08074b50, 4);
  Put(b, crc, 4);
  // wide writes 8-byte sizes, the ZIP64 form. The signature is optional in the format, so layouts
  // with and without it can be made.
  Put(b, csize, wide ? 8 : 4);
  Put(b, usize, wide ? 8 : 4);
  return b;
}

std::string ZipEnd(uint16_t count, uint32_t directory_size, uint32_t directory_offset) {
  std::string b;
  Put(b, 0x06054b50, 4);
  Put(b, 0, 4);  // disks
  // The same count is written both as this disk's entries and as the total.
  Put(b, count, 2);
  Put(b, count, 2);
  Put(b, directory_size, 4);
  Put(b, directory_offset, 4);
  Put(b, 0, 2);  // comment
  return b;
}

std::string LayOutZip(const std::string& records, const std::vector<std::string>& entries) {
  std::string directory;
  for (const auto& e : entries) directory += e;
  // The directory directly follows records, so its offset is records.size(). For example, 100
  // bytes of records and two 50-byte entries give offset 100 and size 100, with the end record at
  // byte 200.
  return records + directory +
         ZipEnd(static_cast<uint16_t>(entries.size()), static_cast<uint32_t>(directory.size()),
                static_cast<uint32_t>(records.size()));
}

}  // namespace testing_util
