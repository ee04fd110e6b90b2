/*
 * Writes a zip archive in one forward pass. CreateMember writes a local header with zero CRC and
 * sizes and records an Entry, and MemberWriter adds each piece of content to that entry's CRC-32
 * and size. finishMember writes the data descriptor when the next member starts or when Close
 * runs. Close then writes the central directory and end records from entries_, using offset_, the
 * count of bytes emitted, for every offset. All output passes through emit, which buffers small
 * pieces and stores the first failure of the underlying Writer in error_. After that failure,
 * every public call returns the stored error.
 */
#include "platform/zip/writer.h"

#include <zlib.h>

#include "platform/zip/format.h"

namespace platform::zip {
namespace {


constexpr size_t kBufferLimit = 64 << 10;  // pieces at least this big skip the buffer

// Zip fields are little-endian, so the low byte goes first.
void Put16(std::string& b, uint16_t v) {
  b.push_back(static_cast<char>(v & 0xff));
  b.push_back(static_cast<char>(v >> 8));
}
void Put32(std::string& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void Put64(std::string& b, uint64_t v) {
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Extended timestamp: flags 1 (modification time present), time 0.
void PutTimestampExtra(std::string& b) {
  // A data size of 5 covers the flag byte and the 4-byte time. With the 4-byte field header that
  // makes the 9 bytes counted in each header's extra length.
  Put16(b, kExtTimestampID);
  Put16(b, 5);
  b.push_back(1);
  Put32(b, 0);
}

bool HasNonASCII(std::string_view name) {
  for (unsigned char c : name) {
    if (c >= 0x80) return true;
  }
  return false;
}

}  // namespace

// emit never leaves more than kBufferLimit bytes in the buffer, so this reserve means it never
// reallocates.
ZipWriter::ZipWriter(Writer& out) : out_(out) { buf_.reserve(kBufferLimit * 2); }

ZipWriter::~ZipWriter() = default;

Result<Writer*> ZipWriter::CreateMember(std::string_view name) {
  if (error_) return Fail(*error_);
  if (closed_) return Fail("zip: write to closed archive", ErrorKind::kClosed);
  // The name's length must fit the 16-bit field in each header.
  if (name.size() > 0xffff) return Fail("zip: member name too long", ErrorKind::kInvalid);
  // Ends the previous member first, so its descriptor lies between its data and this header.
  if (auto s = finishMember(); !s) return Fail(s.error());

  Entry e;
  e.name = std::string(name);
  e.offset = offset_;
  // Bit 3 defers the CRC and sizes to the descriptor. The UTF-8 bit is set only for names with a
  // byte of 0x80 or above.
  e.flags = kFlagDataDescriptor | (HasNonASCII(name) ? kFlagUTF8 : 0);

  std::string h;
  h.reserve(kLocalHeaderLen + name.size() + 9);
  Put32(h, kLocalHeaderSig);
  Put16(h, kVersionDefault);  // sizes unknown yet; Zip64 shows in the descriptor
  Put16(h, e.flags);
  Put16(h, kMethodStored);
  Put16(h, kDosTime);
  Put16(h, kDosDate);
  Put32(h, 0);  // CRC-32, in the descriptor
  Put32(h, 0);  // compressed size
  Put32(h, 0);  // uncompressed size
  Put16(h, static_cast<uint16_t>(name.size()));
  Put16(h, 9);  // extra field length
  h.append(name);
  PutTimestampExtra(h);

  entries_.push_back(std::move(e));
  // in_member_ lets MemberWriter accept writes for this entry and makes finishMember write its
  // descriptor.
  in_member_ = true;
  if (auto s = emit(h); !s) return Fail(s.error());
  return &member_;
}

Status ZipWriter::MemberWriter::Write(std::string_view data) {
  ZipWriter& z = *zip_;
  if (z.error_) return Fail(*z.error_);
  if (!z.in_member_) return Fail("zip: write to closed member", ErrorKind::kClosed);
  // Writes always go to the last entry, the one CreateMember started.
  Entry& e = z.entries_.back();
  e.crc = static_cast<uint32_t>(
      crc32_z(e.crc, reinterpret_cast<const Bytef*>(data.data()), data.size()));
  // The data is stored uncompressed, so this one size serves as both the compressed and the
  // uncompressed size.
  e.size += data.size();
  return z.emit(data);
}

Status ZipWriter::finishMember() {
  if (!in_member_) return {};
  in_member_ = false;
  const Entry& e = entries_.back();
  std::string d;
  Put32(d, kDataDescriptorSig);
  Put32(d, e.crc);
  // A size of kMax32 or more gets 8-byte fields, the same test writeDirectory uses to add Zip64
  // values, so a reader can tell the descriptor's width from the directory.
  if (e.size >= kMax32) {
    Put64(d, e.size);
    Put64(d, e.size);
  } else {
    Put32(d, static_cast<uint32_t>(e.size));
    Put32(d, static_cast<uint32_t>(e.size));
  }
  return emit(d);
}

Status ZipWriter::Close() {
  if (error_) return Fail(*error_);
  if (closed_) return Fail("zip: archive closed twice", ErrorKind::kClosed);
  // closed_ is set before anything is written, so a failed Close still makes later calls fail.
  closed_ = true;
  if (auto s = finishMember(); !s) return s;
  if (auto s = writeDirectory(); !s) return s;
  // Flushes last, since emit may have left the end records in the buffer.
  return flush();
}

Status ZipWriter::writeDirectory() {
  const uint64_t dir_offset = offset_;
  std::string h;
  for (const Entry& e : entries_) {
    h.clear();
    const bool big_size = e.size >= kMax32;
    const bool big_offset = e.offset >= kMax32;
    std::string zip64;
    // Zip64 values follow in the order uncompressed size, compressed size, offset, each present
    // only when its 32-bit field holds kMax32.
    if (big_size) {
      Put64(zip64, e.size);  // uncompressed, then compressed
      Put64(zip64, e.size);
    }
    if (big_offset) Put64(zip64, e.offset);
    const uint16_t version = zip64.empty() ? kVersionDefault : kVersionZip64;
    // The extra length is 9 for the timestamp, plus 4 header bytes and 8 per Zip64 value: a big
    // size and a big offset give 9 + 4 + 24 = 37.
    const uint16_t extra_len = static_cast<uint16_t>(9 + (zip64.empty() ? 0 : 4 + zip64.size()));

    Put32(h, kCentralHeaderSig);
    // made_by joins kMadeByUnix with the version needed; the reader takes the host from the high
    // byte.
    Put16(h, static_cast<uint16_t>(kMadeByUnix | version));
    Put16(h, version);
    Put16(h, e.flags);
    Put16(h, kMethodStored);
    Put16(h, kDosTime);
    Put16(h, kDosDate);
    Put32(h, e.crc);
    Put32(h, big_size ? kMax32 : static_cast<uint32_t>(e.size));
    Put32(h, big_size ? kMax32 : static_cast<uint32_t>(e.size));
    Put16(h, static_cast<uint16_t>(e.name.size()));
    Put16(h, extra_len);
    Put16(h, 0);  // comment length
    Put16(h, 0);  // disk number start
    Put16(h, 0);  // internal attributes
    Put32(h, kExternalAttributes);
    Put32(h, big_offset ? kMax32 : static_cast<uint32_t>(e.offset));
    h.append(e.name);
    if (!zip64.empty()) {
      Put16(h, kZip64ExtraID);
      Put16(h, static_cast<uint16_t>(zip64.size()));
      h.append(zip64);
    }
    PutTimestampExtra(h);
    if (auto s = emit(h); !s) return s;
  }

  const uint64_t dir_size = offset_ - dir_offset;
  const uint64_t count = entries_.size();
  h.clear();
  // The Zip64 end records are added when the count, the directory's size or its offset reaches its
  // classic field's maximum, and those fields then hold kMax16 or kMax32.
  const bool zip64_end = count >= kMax16 || dir_size >= kMax32 || dir_offset >= kMax32;
  if (zip64_end) {
    // offset_ is now the end of the directory, where the Zip64 end record starts, and the locator
    // records that offset.
    const uint64_t end64_offset = offset_;
    Put32(h, kDirectoryEnd64Sig);
    // The record's size field leaves out its 4-byte signature and the 8-byte size field itself, 12
    // bytes in all.
    Put64(h, kDirectoryEnd64Len - 12);  // size of the rest of the record
    Put16(h, kMadeByUnix | kVersionZip64);
    Put16(h, kVersionZip64);
    Put32(h, 0);  // this disk
    Put32(h, 0);  // disk with the directory
    Put64(h, count);
    Put64(h, count);
    Put64(h, dir_size);
    Put64(h, dir_offset);

    Put32(h, kDirectoryEnd64LocatorSig);
    Put32(h, 0);  // disk with the Zip64 end record
    Put64(h, end64_offset);
    Put32(h, 1);  // total disks
  }
  Put32(h, kDirectoryEndSig);
  Put16(h, 0);  // this disk
  Put16(h, 0);  // disk with the directory
  const uint16_t count16 = zip64_end ? kMax16 : static_cast<uint16_t>(count);
  Put16(h, count16);
  Put16(h, count16);
  Put32(h, zip64_end ? kMax32 : static_cast<uint32_t>(dir_size));
  Put32(h, zip64_end ? kMax32 : static_cast<uint32_t>(dir_offset));
  Put16(h, 0);  // comment length
  return emit(h);
}

Status ZipWriter::emit(std::string_view data) {
  // offset_ counts bytes as they are handed in, buffered or not, so it always equals the archive
  // offset of the next byte.
  offset_ += data.size();
  // A piece that fits goes into the buffer. Otherwise the buffer is flushed first to keep order. A
  // small piece then starts a fresh buffer, and a piece of kBufferLimit or more is written
  // directly. With 60 KiB buffered, a 10 KiB piece flushes the 60 KiB and is then buffered.
  if (buf_.size() + data.size() <= kBufferLimit) {
    buf_.append(data);
    return {};
  }
  if (auto s = flush(); !s) return s;
  if (data.size() < kBufferLimit) {
    buf_.append(data);
    return {};
  }
  if (auto s = out_.Write(data); !s) {
    error_ = s.error();
    return s;
  }
  return {};
}

Status ZipWriter::flush() {
  // Refusing after a failure makes Close's final flush return the stored error too.
  if (error_) return Fail(*error_);
  if (buf_.empty()) return {};
  auto s = out_.Write(buf_);
  // The buffer is cleared even when the write fails, so its bytes are never written again.
  buf_.clear();
  if (!s) {
    error_ = s.error();
    return s;
  }
  return {};
}

}  // namespace platform::zip
