#include "platform/zip/reader.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "platform/zip/format.h"

namespace platform::zip {
namespace {


constexpr size_t kChunk = 256 << 10;  // compressed input and directory reads

std::unexpected<Error> FormatError() {
  return Fail("zip: not a valid zip file", ErrorKind::kInvalid);
}

uint16_t Get16(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return static_cast<uint16_t>(u[0] | (u[1] << 8));
}
uint32_t Get32(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return static_cast<uint32_t>(u[0]) | (static_cast<uint32_t>(u[1]) << 8) |
         (static_cast<uint32_t>(u[2]) << 16) | (static_cast<uint32_t>(u[3]) << 24);
}
uint64_t Get64(const char* p) {
  return static_cast<uint64_t>(Get32(p)) | (static_cast<uint64_t>(Get32(p + 4)) << 32);
}

// Reads exactly buf.size() bytes at offset; a short file is a format error.
Status ReadExactAt(os::File& file, std::span<char> buf, uint64_t offset) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = file.ReadAt(buf.subspan(got), static_cast<int64_t>(offset + got));
    if (!n) return Fail(n.error());
    if (*n == 0) return FormatError();
    got += *n;
  }
  return {};
}

// Sequential reads over [pos, end) of a file through a bounded window, so a
// large directory is never held whole.
class SectionCursor {
 public:
  SectionCursor(os::File& file, uint64_t pos, uint64_t end) : file_(file), pos_(pos), end_(end) {}

  // The next n bytes, valid until the next call; past the end is a format
  // error.
  Result<std::string_view> Next(size_t n) {
    if (window_.size() - used_ < n) {
      window_.erase(0, used_);
      used_ = 0;
      const size_t have = window_.size();
      const uint64_t left = end_ - pos_;
      if (n - have > left) return FormatError();
      const size_t want = static_cast<size_t>(std::min<uint64_t>(left, std::max(n - have, kChunk)));
      window_.resize(have + want);
      if (auto s = ReadExactAt(file_, std::span(window_).subspan(have), pos_); !s) {
        return Fail(s.error());
      }
      pos_ += want;
    }
    std::string_view out(window_.data() + used_, n);
    used_ += n;
    return out;
  }

 private:
  os::File& file_;
  uint64_t pos_;
  uint64_t end_;
  std::string window_;
  size_t used_ = 0;
};

// Applies the Zip64 extra field to the fields that hold their sentinel.
Status ApplyZip64(ZipMember& m, std::string_view extra, bool big_usize, bool big_csize,
                  bool big_offset) {
  if (!big_usize && !big_csize && !big_offset) return {};
  while (extra.size() >= 4) {
    const uint16_t id = Get16(extra.data());
    const uint16_t len = Get16(extra.data() + 2);
    if (extra.size() - 4 < len) break;
    std::string_view body = extra.substr(4, len);
    extra.remove_prefix(4 + size_t{len});
    if (id != kZip64ExtraID) continue;
    auto take = [&](uint64_t& field) {
      if (body.size() < 8) return false;
      field = Get64(body.data());
      body.remove_prefix(8);
      return true;
    };
    if (big_usize && !take(m.uncompressed_size)) return FormatError();
    if (big_csize && !take(m.compressed_size)) return FormatError();
    if (big_offset && !take(m.header_offset)) return FormatError();
    return {};
  }
  return FormatError();
}

Result<ZipMember> ReadDirectoryEntry(SectionCursor& cur) {
  auto fixed = cur.Next(kCentralHeaderLen);
  if (!fixed) return Fail(fixed.error());
  const char* h = fixed->data();
  if (Get32(h) != kCentralHeaderSig) return FormatError();
  ZipMember m;
  m.made_by = Get16(h + 4);
  m.flags = Get16(h + 8);
  m.method = Get16(h + 10);
  m.crc32 = Get32(h + 16);
  m.compressed_size = Get32(h + 20);
  m.uncompressed_size = Get32(h + 24);
  const size_t name_len = Get16(h + 28);
  const size_t extra_len = Get16(h + 30);
  const size_t comment_len = Get16(h + 32);
  m.external_attributes = Get32(h + 38);
  m.header_offset = Get32(h + 42);
  const bool big_csize = m.compressed_size == kMax32;
  const bool big_usize = m.uncompressed_size == kMax32;
  const bool big_offset = m.header_offset == kMax32;

  auto rest = cur.Next(name_len + extra_len + comment_len);
  if (!rest) return Fail(rest.error());
  m.name = std::string(rest->substr(0, name_len));
  if (auto s = ApplyZip64(m, rest->substr(name_len, extra_len), big_usize, big_csize, big_offset);
      !s) {
    return Fail(s.error());
  }
  return m;
}

struct DirectoryEnd {
  uint64_t count = 0;
  uint64_t size = 0;
  uint64_t offset = 0;
  uint64_t record_offset = 0;  // where the end records begin
};

Result<DirectoryEnd> ReadDirectoryEnd(os::File& file, uint64_t file_size) {
  if (file_size < kDirectoryEndLen) return FormatError();
  const size_t tail_len =
      static_cast<size_t>(std::min<uint64_t>(file_size, kDirectoryEndLen + 0xffff));
  const uint64_t tail_offset = file_size - tail_len;
  std::string tail(tail_len, '\0');
  if (auto s = ReadExactAt(file, tail, tail_offset); !s) return Fail(s.error());

  // The last signature whose comment length fits the rest of the file.
  size_t p = tail_len - kDirectoryEndLen + 1;
  for (;;) {
    if (p == 0) return FormatError();
    --p;
    if (Get32(tail.data() + p) == kDirectoryEndSig &&
        p + kDirectoryEndLen + Get16(tail.data() + p + 20) <= tail_len) {
      break;
    }
  }
  const char* e = tail.data() + p;
  DirectoryEnd end;
  end.count = Get16(e + 10);
  end.size = Get32(e + 12);
  end.offset = Get32(e + 16);
  end.record_offset = tail_offset + p;

  // A Zip64 locator right before the end record overrides the classic values.
  if (end.record_offset >= kDirectoryEnd64LocatorLen) {
    char loc[kDirectoryEnd64LocatorLen];
    const uint64_t loc_offset = end.record_offset - kDirectoryEnd64LocatorLen;
    if (auto s = ReadExactAt(file, loc, loc_offset); !s) return Fail(s.error());
    if (Get32(loc) == kDirectoryEnd64LocatorSig) {
      const uint64_t rec_offset = Get64(loc + 8);
      if (rec_offset > loc_offset || loc_offset - rec_offset < kDirectoryEnd64Len) {
        return FormatError();
      }
      char rec[kDirectoryEnd64Len];
      if (auto s = ReadExactAt(file, rec, rec_offset); !s) return Fail(s.error());
      if (Get32(rec) != kDirectoryEnd64Sig) return FormatError();
      end.count = Get64(rec + 32);
      end.size = Get64(rec + 40);
      end.offset = Get64(rec + 48);
      end.record_offset = rec_offset;
    }
  }
  if (end.offset > end.record_offset || end.size > end.record_offset - end.offset) {
    return FormatError();
  }
  if (end.count > end.size / kCentralHeaderLen) return FormatError();
  return end;
}

// Checks the running CRC-32 and length against the directory once the data
// has ended.
class Checker {
 public:
  explicit Checker(const ZipMember& m) : want_crc_(m.crc32), want_size_(m.uncompressed_size) {}

  Status Add(std::span<const char> data) {
    crc_ = crc32_z(crc_, reinterpret_cast<const Bytef*>(data.data()), data.size());
    size_ += data.size();
    if (size_ > want_size_) return LengthError();
    return {};
  }
  Status Finish() const {
    if (size_ != want_size_) return LengthError();
    if (crc_ != want_crc_) return Fail("zip: checksum error", ErrorKind::kInvalid);
    return {};
  }

 private:
  static std::unexpected<Error> LengthError() {
    return Fail("zip: length mismatch", ErrorKind::kInvalid);
  }
  uLong crc_ = 0;
  uint64_t size_ = 0;
  uint32_t want_crc_;
  uint64_t want_size_;
};

class StoredReader : public ZipMemberReader {
 public:
  StoredReader(os::File& file, const ZipMember& m, uint64_t data_offset)
      : file_(file), check_(m), pos_(data_offset), left_(m.compressed_size) {}

  Result<size_t> Read(std::span<char> buf) override {
    if (done_ || buf.empty()) return size_t{0};
    if (left_ == 0) {
      done_ = true;
      if (auto s = check_.Finish(); !s) return Fail(s.error());
      return size_t{0};
    }
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), left_));
    auto n = file_.ReadAt(buf.first(want), static_cast<int64_t>(pos_));
    if (!n) return n;
    if (*n == 0) return Fail("unexpected EOF", ErrorKind::kUnexpectedEOF);
    pos_ += *n;
    left_ -= *n;
    if (auto s = check_.Add(buf.first(*n)); !s) return Fail(s.error());
    return *n;
  }
  Status Close() override { return {}; }

 private:
  os::File& file_;
  Checker check_;
  uint64_t pos_;
  uint64_t left_;
  bool done_ = false;
};

class DeflatedReader : public ZipMemberReader {
 public:
  DeflatedReader(os::File& file, const ZipMember& m, uint64_t data_offset)
      : file_(file), check_(m), pos_(data_offset), left_(m.compressed_size), in_(kChunk, '\0') {}
  ~DeflatedReader() override {
    if (started_) inflateEnd(&z_);
  }

  Status Start() {
    std::memset(&z_, 0, sizeof z_);
    if (inflateInit2(&z_, -MAX_WBITS) != Z_OK) return Fail("zip: inflate init failed");
    started_ = true;
    return {};
  }

  Result<size_t> Read(std::span<char> buf) override {
    if (done_ || buf.empty()) return size_t{0};
    for (;;) {
      if (stream_end_) {
        done_ = true;
        if (auto s = check_.Finish(); !s) return Fail(s.error());
        return size_t{0};
      }
      if (z_.avail_in == 0 && left_ > 0) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(in_.size(), left_));
        auto n = file_.ReadAt(std::span(in_).first(want), static_cast<int64_t>(pos_));
        if (!n) return n;
        if (*n == 0) return Fail("unexpected EOF", ErrorKind::kUnexpectedEOF);
        pos_ += *n;
        left_ -= *n;
        z_.next_in = reinterpret_cast<Bytef*>(in_.data());
        z_.avail_in = static_cast<uInt>(*n);
      }
      const uInt out_len = static_cast<uInt>(std::min<size_t>(buf.size(), 1u << 30));
      z_.next_out = reinterpret_cast<Bytef*>(buf.data());
      z_.avail_out = out_len;
      const int rc = inflate(&z_, Z_NO_FLUSH);
      const size_t produced = out_len - z_.avail_out;
      if (rc == Z_STREAM_END) {
        stream_end_ = true;
      } else if (rc == Z_BUF_ERROR) {
        if (produced == 0 && z_.avail_in == 0 && left_ == 0) {
          return Fail("unexpected EOF", ErrorKind::kUnexpectedEOF);
        }
      } else if (rc != Z_OK) {
        return Fail("zip: invalid deflate data", ErrorKind::kInvalid);
      }
      if (produced > 0) {
        if (auto s = check_.Add(buf.first(produced)); !s) return Fail(s.error());
        return produced;
      }
    }
  }
  Status Close() override { return {}; }

 private:
  os::File& file_;
  Checker check_;
  uint64_t pos_;
  uint64_t left_;
  std::string in_;
  z_stream z_{};
  bool started_ = false;
  bool stream_end_ = false;
  bool done_ = false;
};

}  // namespace

bool ZipMember::IsRegular() const {
  const uint8_t host = static_cast<uint8_t>(made_by >> 8);
  if (host == kHostUnix || host == kHostMacOSX) {
    const uint32_t type = (external_attributes >> 16) & 0170000;
    if (type != 0) return type == 0100000;
  }
  return (external_attributes & 0x10) == 0;
}

Result<ZipReader> ZipReader::Open(const std::string& path) {
  auto file = os::File::OpenRead(path);
  if (!file) return Fail(file.error());
  auto info = file->Stat();
  if (!info) return Fail(info.error());
  auto end = ReadDirectoryEnd(*file, static_cast<uint64_t>(info->size));
  if (!end) return Fail(end.error());

  std::vector<ZipMember> members;
  members.reserve(static_cast<size_t>(end->count));
  SectionCursor cur(*file, end->offset, end->offset + end->size);
  for (uint64_t i = 0; i < end->count; ++i) {
    auto m = ReadDirectoryEntry(cur);
    if (!m) return Fail(m.error());
    members.push_back(std::move(*m));
  }
  return ZipReader(std::move(*file), std::move(members), end->offset);
}

Result<std::unique_ptr<ZipMemberReader>> ZipReader::OpenMember(size_t index) {
  if (index >= members_.size()) return Fail("zip: no such member", ErrorKind::kNotFound);
  const ZipMember& m = members_[index];
  if (m.method != kMethodStored && m.method != kMethodDeflated) {
    return Fail("zip: unsupported compression algorithm", ErrorKind::kInvalid);
  }
  if (m.header_offset > directory_offset_) return FormatError();
  char h[kLocalHeaderLen];
  if (directory_offset_ - m.header_offset < kLocalHeaderLen) return FormatError();
  if (auto s = ReadExactAt(file_, h, m.header_offset); !s) return Fail(s.error());
  if (Get32(h) != kLocalHeaderSig) return FormatError();
  const uint64_t data_offset = m.header_offset + kLocalHeaderLen + Get16(h + 26) + Get16(h + 28);
  if (data_offset > directory_offset_ || m.compressed_size > directory_offset_ - data_offset) {
    return FormatError();
  }
  if (m.method == kMethodStored) {
    return std::make_unique<StoredReader>(file_, m, data_offset);
  }
  auto r = std::make_unique<DeflatedReader>(file_, m, data_offset);
  if (auto s = r->Start(); !s) return Fail(s.error());
  return r;
}

}  // namespace platform::zip
