#include "platform/zip/layout.h"

#include <algorithm>
#include <string>

#include "platform/base/strings.h"
#include "platform/zip/format.h"

namespace platform::zip {
namespace {

constexpr size_t kDirectoryWindow = 256 << 10;  // directory reads from a file

Status ReadExactAt(ReaderAt& src, std::span<char> buf, uint64_t offset) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = src.ReadAt(buf.subspan(got), static_cast<int64_t>(offset + got));
    if (!n) return Fail(n.error());
    if (*n == 0) return FormatError();
    got += *n;
  }
  return {};
}

// Sequential reads over [pos, end) of a source through a bounded window, so a
// large directory is never held whole and small records cost no read each.
class SectionCursor {
 public:
  SectionCursor(ReaderAt& src, uint64_t pos, uint64_t end, size_t chunk)
      : src_(src), pos_(pos), end_(end), chunk_(chunk) {}

  // The next n bytes without moving past them, valid until the next call;
  // past the end is a format error.
  Result<std::string_view> Peek(size_t n) {
    if (window_.size() - used_ < n) {
      window_.erase(0, used_);
      used_ = 0;
      const size_t have = window_.size();
      const uint64_t left = end_ - pos_;
      if (n - have > left) return FormatError();
      const size_t want = static_cast<size_t>(std::min<uint64_t>(left, std::max(n - have, chunk_)));
      window_.resize(have + want);
      if (auto s = ReadExactAt(src_, std::span(window_).subspan(have), pos_); !s) {
        return Fail(s.error());
      }
      pos_ += want;
    }
    return std::string_view(window_.data() + used_, n);
  }

  // The next n bytes, moving past them; as Peek otherwise.
  Result<std::string_view> Next(size_t n) {
    auto out = Peek(n);
    if (out) used_ += n;
    return out;
  }

  // Moves n bytes on without reading them; past the end is a format error.
  Status Skip(uint64_t n) {
    if (n > Remaining()) return FormatError();
    const size_t buffered = window_.size() - used_;
    if (n <= buffered) {
      used_ += static_cast<size_t>(n);
    } else {
      pos_ += n - buffered;
      window_.clear();
      used_ = 0;
    }
    return {};
  }

  // The offset of the next byte Next would give.
  uint64_t Offset() const { return pos_ - (window_.size() - used_); }
  uint64_t Remaining() const { return end_ - Offset(); }

 private:
  ReaderAt& src_;
  uint64_t pos_;
  uint64_t end_;
  size_t chunk_;
  std::string window_;
  size_t used_ = 0;
};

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

Result<DirectoryEnd> ReadDirectoryEnd(ReaderAt& file, uint64_t file_size) {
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

// Flags that change where a member's data ends or how it reads; the local
// header must carry the same.
constexpr uint16_t kLayoutFlags = kFlagDataDescriptor | kFlagEncrypted;

std::unexpected<Error> LayoutError(std::string message) {
  return Fail("zip: " + std::move(message), ErrorKind::kInvalid);
}

// The failure for a record that does not begin where the previous one ended.
std::unexpected<Error> PlacementError(uint64_t at, uint64_t want) {
  if (want == 0) return LayoutError("data before the first member");
  return LayoutError(at < want ? "overlapping members" : "gap between members");
}

// Whether a local header field agrees with the directory: equal, or zero
// when a data descriptor carries the value.
bool LocalAgrees(uint64_t local, uint64_t central, bool described) {
  return local == central || (described && local == 0);
}

std::unexpected<Error> OverlapsDirectory() {
  return LayoutError("member overlaps the central directory");
}

// Reads the local header of m at the cursor, checks it against the
// directory entry and sets m.data_offset. Sets local_zip64 when the header
// carries a Zip64 field.
Status CheckLocalHeader(SectionCursor& cur, ZipMember& m, bool& local_zip64) {
  if (cur.Remaining() < kLocalHeaderLen) return OverlapsDirectory();
  auto fixed = cur.Next(kLocalHeaderLen);
  if (!fixed) return Fail(fixed.error());
  auto header = ParseLocalHeader(*fixed);
  if (!header) return Fail(header.error());
  ZipMember& local = header->fields;
  const size_t name_len = header->name_len;
  const size_t extra_len = header->extra_len;

  if (cur.Remaining() < name_len + extra_len) return OverlapsDirectory();
  auto rest = cur.Next(name_len + extra_len);
  if (!rest) return Fail(rest.error());
  const std::string_view extra = rest->substr(name_len);
  local_zip64 = HasExtra(extra, kZip64ExtraID);
  const bool described = (m.flags & kFlagDataDescriptor) != 0;
  const bool agrees =
      rest->substr(0, name_len) == m.name && local.method == m.method &&
      (local.flags & kLayoutFlags) == (m.flags & kLayoutFlags) &&
      ApplyZip64(local, extra, local.uncompressed_size == kMax32,
                 local.compressed_size == kMax32, false) &&
      LocalAgrees(local.crc32, m.crc32, described) &&
      LocalAgrees(local.compressed_size, m.compressed_size, described) &&
      LocalAgrees(local.uncompressed_size, m.uncompressed_size, described);
  if (!agrees) return LayoutError("local header mismatch for " + Quote(m.name));
  m.data_offset = cur.Offset();
  return {};
}

// Reads the data descriptor of m at the cursor: with or without its
// signature, with 8-byte sizes when Zip64 is in use for the member. It must
// repeat the directory's CRC-32 and sizes.
Status CheckDescriptor(SectionCursor& cur, const ZipMember& m, bool wide) {
  const size_t body_len = wide ? 20 : 12;
  auto peeked = cur.Peek(static_cast<size_t>(std::min<uint64_t>(cur.Remaining(), 4 + body_len)));
  if (!peeked) return Fail(peeked.error());
  const std::string_view d = *peeked;
  auto matches = [&](size_t at) {
    if (d.size() < at + body_len) return false;
    const char* p = d.data() + at;
    const uint64_t csize = wide ? Get64(p + 4) : Get32(p + 4);
    const uint64_t usize = wide ? Get64(p + 12) : Get32(p + 8);
    return Get32(p) == m.crc32 && csize == m.compressed_size && usize == m.uncompressed_size;
  };
  if (d.size() >= 4 && Get32(d.data()) == kDataDescriptorSig && matches(4)) {
    return cur.Skip(4 + body_len);
  }
  if (matches(0)) return cur.Skip(body_len);
  return LayoutError("data descriptor mismatch for " + Quote(m.name));
}

// Checks that the members' records, in directory order, and then the
// directory itself cover the file from offset 0 without gaps or overlaps,
// and that each record agrees with its directory entry.
Status CheckLayout(const Context& ctx, ReaderAt& file, std::vector<ZipMember>& members,
                   uint64_t directory_offset, size_t window) {
  // Small windows: most of a large member's record is skipped unread.
  SectionCursor cur(file, 0, directory_offset, std::min<size_t>(window, 4 << 10));
  for (ZipMember& m : members) {
    if (auto err = ctx.Err()) return Fail(*err);
    if (m.header_offset != cur.Offset()) return PlacementError(m.header_offset, cur.Offset());
    bool local_zip64 = false;
    if (auto s = CheckLocalHeader(cur, m, local_zip64); !s) return s;
    if (m.compressed_size > cur.Remaining()) return OverlapsDirectory();
    if (auto s = cur.Skip(m.compressed_size); !s) return s;
    if (m.flags & kFlagDataDescriptor) {
      const bool wide =
          local_zip64 || m.compressed_size >= kMax32 || m.uncompressed_size >= kMax32;
      if (auto s = CheckDescriptor(cur, m, wide); !s) return s;
    }
  }
  if (cur.Remaining() != 0) return LayoutError("gap before the central directory");
  return {};
}

}  // namespace

std::unexpected<Error> FormatError() {
  return Fail("zip: not a valid zip file", ErrorKind::kInvalid);
}

Result<LocalHeader> ParseLocalHeader(std::string_view fixed) {
  const char* h = fixed.data();
  if (fixed.size() < kLocalHeaderLen || Get32(h) != kLocalHeaderSig) return FormatError();
  LocalHeader header;
  header.fields.flags = Get16(h + 6);
  header.fields.method = Get16(h + 8);
  header.fields.crc32 = Get32(h + 14);
  header.fields.compressed_size = Get32(h + 18);
  header.fields.uncompressed_size = Get32(h + 22);
  header.name_len = Get16(h + 26);
  header.extra_len = Get16(h + 28);
  return header;
}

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

bool HasExtra(std::string_view extra, uint16_t wanted) {
  while (extra.size() >= 4) {
    const uint16_t id = Get16(extra.data());
    const size_t len = Get16(extra.data() + 2);
    if (id == wanted) return true;
    if (extra.size() - 4 < len) return false;
    extra.remove_prefix(4 + len);
  }
  return false;
}

Result<std::vector<ZipMember>> ReadMembers(const Context& ctx, ReaderAt& src, uint64_t size,
                                           size_t window) {
  auto end = ReadDirectoryEnd(src, size);
  if (!end) return Fail(end.error());
  std::vector<ZipMember> members;
  members.reserve(static_cast<size_t>(end->count));
  SectionCursor cur(src, end->offset, end->offset + end->size,
                    std::min(window, kDirectoryWindow));
  for (uint64_t i = 0; i < end->count; ++i) {
    auto m = ReadDirectoryEntry(cur);
    if (!m) return Fail(m.error());
    members.push_back(std::move(*m));
  }
  if (cur.Offset() != end->record_offset) return LayoutError("gap after the central directory");
  if (auto s = CheckLayout(ctx, src, members, end->offset, window); !s) return Fail(s.error());
  return members;
}

}  // namespace platform::zip
