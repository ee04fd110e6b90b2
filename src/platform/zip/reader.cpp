/*
 * Reads members of a zip archive from a file. Open reads the central directory through ReadMembers
 * and keeps the file open, and OpenMember hands out a StoredReader or a DeflatedReader over one
 * member. Both readers pull the member's bytes through MemberData, which reads by position from
 * the data offset and counts down the compressed size. Each reader feeds every output byte to a
 * Checker that keeps a running CRC-32 and length. Each checks its context on every call and runs
 * the end-of-data check once, as the error of the read that finds the end. The readers hold
 * references to the ZipReader's context, file and member entry.
 */
#include "platform/zip/reader.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "platform/zip/format.h"
#include "platform/zip/layout.h"

namespace platform::zip {
namespace {

// Size of the input buffer a DeflatedReader refills from the archive: 256 shifted left by 10,
// which is 256 KiB.
constexpr size_t kChunk = 256 << 10;  // compressed input

std::unexpected<Error> LengthError() { return Fail("zip: length mismatch", ErrorKind::kInvalid); }

// Checks the running CRC-32 and length against the directory once the data
// has ended.
class Checker {
 public:
  explicit Checker(const ZipMember& m) : member_(m) {}

  // Fails as soon as the count passes the directory's uncompressed size, so data that runs long
  // stops at once. Data that runs short is caught only by Finish.
  Status Add(std::span<const char> data) {
    crc_ = crc32_z(crc_, reinterpret_cast<const Bytef*>(data.data()), data.size());
    size_ += data.size();
    if (size_ > member_.uncompressed_size) return LengthError();
    return {};
  }
  // crc32_z returns the CRC in a uLong that may be wider than 32 bits, so it is narrowed before
  // the comparison.
  Status Finish() const { return CheckContents(member_, static_cast<uint32_t>(crc_), size_); }

 private:
  const ZipMember& member_;
  // Starting crc32_z from 0 begins a fresh CRC-32.
  uLong crc_ = 0;
  uint64_t size_ = 0;
};

// A member's bytes as they lie in the archive, read front to back.
class MemberData {
 public:
  // Starts at the member's data offset and is limited to its compressed size, so a reader never
  // reads past its member even when the file goes on.
  MemberData(os::File& file, const ZipMember& m)
      : file_(file), pos_(m.data_offset), left_(m.compressed_size) {}

  uint64_t left() const { return left_; }

  // Reads up to buf.size() of the bytes left, at least one; requires
  // left() > 0. An archive that ends early is "unexpected EOF".
  Result<size_t> Read(std::span<char> buf) {
    // Asks for no more than is left: with 10 bytes left and a 256 KiB buffer, only 10 are read.
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), left_));
    auto n = file_.ReadAt(buf.first(want), static_cast<int64_t>(pos_));
    if (!n) return n;
    // A zero-byte read while bytes are still owed means the file is shorter than the directory
    // says. Reporting it keeps a caller from looping without progress.
    if (*n == 0) return Fail("unexpected EOF", ErrorKind::kUnexpectedEOF);
    pos_ += *n;
    left_ -= *n;
    return n;
  }

 private:
  os::File& file_;
  uint64_t pos_;
  uint64_t left_;
};

class StoredReader : public ZipMemberReader {
 public:
  StoredReader(const Context& ctx, os::File& file, const ZipMember& m)
      : ctx_(ctx), data_(file, m), check_(m) {}

  Result<size_t> Read(std::span<char> buf) override {
    // done_ makes every call after the end return 0 without checking again. An empty buf returns 0
    // without touching the data.
    if (done_ || buf.empty()) return size_t{0};
    if (auto err = ctx_.Err()) return Fail(*err);
    // Finish runs only on the first call that finds no data left, so its verdict replaces that
    // read's 0 exactly once.
    if (data_.left() == 0) {
      done_ = true;
      if (auto s = check_.Finish(); !s) return Fail(s.error());
      return size_t{0};
    }
    auto n = data_.Read(buf);
    if (!n) return n;
    if (auto s = check_.Add(buf.first(*n)); !s) return Fail(s.error());
    return *n;
  }
  Status Close() override { return {}; }

 private:
  const Context& ctx_;
  MemberData data_;
  Checker check_;
  bool done_ = false;
};

// Inflates raw deflate data into the caller's buffer, refilling input in kChunk pieces.
class DeflatedReader : public ZipMemberReader {
 public:
  DeflatedReader(const Context& ctx, os::File& file, const ZipMember& m)
      : ctx_(ctx), data_(file, m), check_(m), in_(kChunk, '\0') {}
  // started_ keeps inflateEnd from running on a stream that Start never set up or failed to set
  // up.
  ~DeflatedReader() override {
    if (started_) inflateEnd(&z_);
  }

  Status Start() {
    // zlib needs zalloc, zfree and opaque zeroed, which selects its default allocator, before
    // inflateInit2.
    std::memset(&z_, 0, sizeof z_);
    // Negative window bits tell zlib to expect raw deflate with no zlib header or trailer, which
    // is how zip stores it.
    if (inflateInit2(&z_, -MAX_WBITS) != Z_OK) return Fail("zip: inflate init failed");
    started_ = true;
    return {};
  }

  // Checks the context once per call: each call inflates at most one
  // buffer of output, however well the input compresses.
  Result<size_t> Read(std::span<char> buf) override {
    if (done_ || buf.empty()) return size_t{0};
    if (auto err = ctx_.Err()) return Fail(*err);
    // Loops until inflate produces output, the stream ends or an error occurs. A pass that only
    // takes in input goes round again.
    for (;;) {
      if (stream_end_) {
        done_ = true;
        if (auto s = check_.Finish(); !s) return Fail(s.error());
        return size_t{0};
      }
      // Refills only when zlib has used up the last buffer and compressed bytes remain. With none
      // left, inflate is still called so it can flush output it holds.
      if (z_.avail_in == 0 && data_.left() > 0) {
        auto n = data_.Read(in_);
        if (!n) return n;
        z_.next_in = reinterpret_cast<Bytef*>(in_.data());
        z_.avail_in = static_cast<uInt>(*n);
      }
      // Caps the output length at 2^30 so it fits zlib's uInt. A larger buf simply gets a partial
      // read.
      const uInt out_len = static_cast<uInt>(std::min<size_t>(buf.size(), 1u << 30));
      z_.next_out = reinterpret_cast<Bytef*>(buf.data());
      z_.avail_out = out_len;
      const int rc = inflate(&z_, Z_NO_FLUSH);
      const size_t produced = out_len - z_.avail_out;
      if (rc == Z_STREAM_END) {
        stream_end_ = true;
      } else if (rc == Z_BUF_ERROR) {
        // Z_BUF_ERROR only means no progress was possible. It is fatal only when nothing more can
        // come: no output, no pending input and no compressed bytes left, so the stream stopped
        // before its end marker.
        if (produced == 0 && z_.avail_in == 0 && data_.left() == 0) {
          return Fail("unexpected EOF", ErrorKind::kUnexpectedEOF);
        }
      } else if (rc != Z_OK) {
        return Fail("zip: invalid deflate data", ErrorKind::kInvalid);
      }
      // Output produced on the Z_STREAM_END call is returned now, and the next call sees
      // stream_end_ and runs the final check.
      if (produced > 0) {
        if (auto s = check_.Add(buf.first(produced)); !s) return Fail(s.error());
        return produced;
      }
    }
  }
  Status Close() override { return {}; }

 private:
  const Context& ctx_;
  MemberData data_;
  Checker check_;
  std::string in_;
  z_stream z_{};
  bool started_ = false;
  bool stream_end_ = false;
  bool done_ = false;
};

}  // namespace

Status CheckContents(const ZipMember& m, uint32_t crc, uint64_t size) {
  // Length is checked before the CRC, so data wrong in both reports a length mismatch.
  if (size != m.uncompressed_size) return LengthError();
  if (crc != m.crc32) return Fail("zip: checksum error", ErrorKind::kInvalid);
  return {};
}

bool ZipMember::IsRegular() const {
  // The host system is the high byte of made_by.
  const uint8_t host = static_cast<uint8_t>(made_by >> 8);
  if (host == kHostUnix || host == kHostMacOSX) {
    // Takes the file type from the Unix mode in the upper 16 bits. A nonzero type decides alone,
    // and only 0100000 passes. A zero type falls through to the folder bit.
    const uint32_t type = (external_attributes >> 16) & 0170000;
    if (type != 0) return type == 0100000;
  }
  return (external_attributes & 0x10) == 0;
}

Result<ZipReader> ZipReader::Open(const std::string& path) {
  return Open(Context::Background(), path);
}

Result<ZipReader> ZipReader::Open(const ContextPtr& ctx, const std::string& path) {
  auto file = os::File::OpenRead(path);
  if (!file) return Fail(file.error());
  auto info = file->Stat();
  if (!info) return Fail(info.error());
  auto members = ReadMembers(*ctx, *file, static_cast<uint64_t>(info->size), SIZE_MAX);
  if (!members) return Fail(members.error());
  return ZipReader(ctx, std::move(*file), std::move(*members));
}

Result<std::unique_ptr<ZipMemberReader>> ZipReader::OpenMember(size_t index) {
  if (index >= members_.size()) return Fail("zip: no such member", ErrorKind::kNotFound);
  const ZipMember& m = members_[index];
  // The method is checked before any reader is built, so an unsupported member fails at open
  // rather than on its first read.
  if (m.method != kMethodStored && m.method != kMethodDeflated) {
    return Fail("zip: unsupported compression algorithm", ErrorKind::kInvalid);
  }
  // Open has placed the data between the local header and the next record.
  if (m.method == kMethodStored) return std::make_unique<StoredReader>(*ctx_, file_, m);
  auto r = std::make_unique<DeflatedReader>(*ctx_, file_, m);
  // On failure the unique_ptr destroys the reader, and started_ keeps its destructor from calling
  // inflateEnd.
  if (auto s = r->Start(); !s) return Fail(s.error());
  return r;
}

}  // namespace platform::zip
