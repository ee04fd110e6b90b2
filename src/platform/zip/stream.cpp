/*
 * Follows a zip archive as it arrives in pieces, driven by Write through a small state machine.
 * kHeader gathers a local header's fixed part, then its name and extra field. kData hands the
 * member's bytes to the sink while computing their CRC-32. kDescriptor steps over a data
 * descriptor, and kTrailer takes everything after the last local header. Every byte passes through
 * consume, which advances offset_, keeps the bytes below keep_until_ in ascending ranges and keeps
 * a rolling tail where the end records lie. Anything that cannot be followed calls lose, which
 * frees what was kept and leaves only counting. Finish runs the directory check over the kept
 * bytes and gives up when that check reads an unkept byte or its members differ from those
 * followed.
 */
#include "platform/zip/stream.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "platform/zip/format.h"
#include "platform/zip/layout.h"

namespace platform::zip {
namespace {

// How far from the end the end record is sought: the record and the
// longest comment.
constexpr size_t kTailLen = kDirectoryEndLen + 0xffff;
// The longest data descriptor: signature, CRC-32 and two 8-byte sizes.
constexpr size_t kMaxDescriptorLen = 24;
// What each followed member and each kept range cost beyond their bytes,
// counted against the keep limit (the member's digest kept by the sink
// included).
constexpr size_t kMemberCost = 128;
constexpr size_t kRangeCost = 64;

}  // namespace

// The stream as far as it was kept: positioned reads of kept bytes succeed,
// and a read of anything else fails and is remembered.
class ZipStream::KeptSource : public ReaderAt {
 public:
  // Holds references to the stream's kept ranges and tail, so it must not outlive the ZipStream it
  // reads. Finish creates and drops it within one call.
  KeptSource(const std::vector<Kept>& kept, const std::string& tail, uint64_t size)
      : kept_(kept), tail_(tail), size_(size) {}

  Result<size_t> ReadAt(std::span<char> buf, int64_t offset) override {
    const auto at = static_cast<uint64_t>(offset);
    // A read at or past the end returns 0 bytes, as at end of file.
    if (at >= size_) return size_t{0};
    // Clamps to the stream's length: with size 100, offset 90 and a 30-byte buffer, 10 bytes are
    // read.
    const size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), size_ - at));
    const char* from = find(at, n);
    if (from == nullptr) {
      // Recording the miss lets Finish tell a failure caused by dropped bytes from a real fault in
      // the archive.
      missed_ = true;
      return Fail("zip: bytes not kept", ErrorKind::kNotFound);
    }
    std::memcpy(buf.data(), from, n);
    return n;
  }
  bool missed() const { return missed_; }

 private:
  // Where bytes [at, at + n) lie in one kept range; null when they do not.
  const char* find(uint64_t at, size_t n) const {
    // The tail holds the stream's last tail_.size() bytes, and the clamp above keeps the read
    // inside it. With size 1000 and a 300-byte tail, offset 800 maps to tail index 100.
    if (at >= size_ - tail_.size()) return tail_.data() + (at - (size_ - tail_.size()));
    // upper_bound finds the first range starting after at. Ranges ascend and do not overlap, so
    // only the range before that one can hold at.
    auto next = std::upper_bound(kept_.begin(), kept_.end(), at,
                                 [](uint64_t a, const Kept& k) { return a < k.offset; });
    if (next == kept_.begin()) return nullptr;
    const Kept& k = *std::prev(next);
    // The whole read must lie in that one range. Contiguous bytes always share a range, because
    // consume merges them.
    if (at + n > k.offset + k.bytes.size()) return nullptr;
    return k.bytes.data() + (at - k.offset);
  }

  const std::vector<Kept>& kept_;
  const std::string& tail_;
  uint64_t size_;
  bool missed_ = false;
};

ZipStream::ZipStream(DataLength length, MemberSink& sink, size_t keep_limit)
    : length_(std::move(length)), sink_(sink), keep_limit_(keep_limit) {
  // Waits for the first local header at offset 0 and keeps its fixed part.
  startRecord();
}

// Each state takes what it needs from the front of data and returns, so one call can cross many
// records. The loop ends only when data is used up.
void ZipStream::Write(std::string_view data) {
  while (!data.empty()) {
    switch (state_) {
      case State::kHeader:
        header(data);
        break;
      case State::kData: {
        // Takes no more than the member has left, so the next record's bytes stay in data for the
        // next state.
        const std::string_view piece = data.substr(0, std::min<uint64_t>(data_left_, data.size()));
        crc_ = static_cast<uint32_t>(
            crc32_z(crc_, reinterpret_cast<const Bytef*>(piece.data()), piece.size()));
        sink_.Data(piece);
        data.remove_prefix(piece.size());
        data_left_ -= piece.size();
        consume(piece);
        // The state is checked again because consume may have hit the keep limit and lost the
        // stream, in which case the member must not be ended.
        if (state_ == State::kData && data_left_ == 0) endMember();
        break;
      }
      case State::kDescriptor:
        descriptor(data);
        break;
      case State::kTrailer:
      // After the members, and once lost, bytes are only counted. In kTrailer they are also kept,
      // since keep_until_ is then unbounded.
      case State::kLost:
        consume(data);
        data = {};
        break;
    }
  }
}

// Gathers a record's fixed part; a local header then gets its name and
// extra field, and anything else begins what follows the members.
void ZipStream::header(std::string_view& data) {
  // Takes only up to the record's length as currently known: first the fixed part, then the name
  // and extra field once that part is parsed.
  const std::string_view piece = data.substr(0, record_len_ - record_.size());
  record_.append(piece);
  data.remove_prefix(piece.size());
  consume(piece);
  if (state_ != State::kHeader) return;
  // Four bytes tell a local header from anything else. Any other signature starts what follows the
  // members, and all of it is kept for the check in Finish.
  if (record_.size() >= 4 && Get32(record_.data()) != kLocalHeaderSig) {
    state_ = State::kTrailer;
    keep_until_ = UINT64_MAX;
    return;
  }
  // Parses the fixed part once. record_len_ still equal to the fixed length shows that the name
  // and extra lengths have not been added yet.
  if (record_.size() == kLocalHeaderLen && record_len_ == kLocalHeaderLen) {
    auto parsed = ParseLocalHeader(record_);
    if (!parsed) return lose();
    record_len_ = kLocalHeaderLen + parsed->name_len + parsed->extra_len;
    // offset_ minus the gathered bytes is where the header starts, so this keeps through the end
    // of its name and extra field.
    keep_until_ = std::max(keep_until_, offset_ - record_.size() + record_len_);
  }
  if (record_.size() == record_len_) startMember();
}

void ZipStream::startMember() {
  auto parsed = ParseLocalHeader(record_);
  if (!parsed) return lose();
  ZipMember& local = parsed->fields;
  const std::string_view name(record_.data() + kLocalHeaderLen, parsed->name_len);
  const std::string_view extra(name.data() + name.size(), parsed->extra_len);
  // Only stored members are followed, because their bytes are the contents the sink must get. A
  // failure from ApplyZip64 also stops the following.
  if (local.method != kMethodStored ||
      !ApplyZip64(local, extra, local.uncompressed_size == kMax32,
                  local.compressed_size == kMax32, false)) {
    return lose();
  }
  described_ = (local.flags & kFlagDataDescriptor) != 0;
  uint64_t length = local.compressed_size;
  // A descriptor-flagged header with a zero size leaves the length unknown. length_ is then asked
  // by name, and without an answer the data's end cannot be found.
  if (described_ && length == 0) {
    auto known = length_(name);
    if (!known) return lose();
    length = *known;
  }
  // wide_ sets the width of the descriptor's size fields: 8 bytes with a Zip64 extra field or a
  // length of at least kMax32.
  wide_ = HasExtra(extra, kZip64ExtraID) || length >= kMax32;
  // Each member costs kMemberCost against the limit before any of its bytes are kept.
  kept_bytes_ += kMemberCost;
  if (kept_bytes_ > keep_limit_) return lose();
  followed_.push_back({.data_offset = offset_, .data_length = length, .crc32 = 0});
  in_member_ = true;
  crc_ = 0;
  data_left_ = length;
  state_ = State::kData;
  sink_.Begin();
  // An empty member ends at once, because no kData bytes will arrive to end it.
  if (length == 0) endMember();
}

void ZipStream::endMember() {
  // Records the CRC of the bytes that passed. The descriptor's values are only kept here, for the
  // layout check in Finish.
  followed_.back().crc32 = crc_;
  in_member_ = false;
  sink_.End();
  if (!described_) return startRecord();
  state_ = State::kDescriptor;
  record_.clear();
  descriptor_left_ = 0;
  // Keeps room for the longest descriptor, since the real length is known only after its first
  // four bytes.
  keep_until_ = std::max(keep_until_, offset_ + kMaxDescriptorLen);
}

// Takes the descriptor to be as long as its first bytes say: with its
// signature or without, its sizes as wide as the member needs.
void ZipStream::descriptor(std::string_view& data) {
  // First gathers four bytes, which are either the optional signature or the CRC-32.
  if (descriptor_left_ == 0) {
    const std::string_view piece = data.substr(0, 4 - record_.size());
    record_.append(piece);
    data.remove_prefix(piece.size());
    consume(piece);
    if (state_ != State::kDescriptor || record_.size() < 4) return;
    const size_t body = wide_ ? 20 : 12;
    // With the signature, 20 bytes remain (CRC plus two 8-byte sizes) or 12 (two 4-byte sizes).
    // Without it, 4 fewer remain, because the gathered bytes were the CRC.
    descriptor_left_ = Get32(record_.data()) == kDataDescriptorSig ? body : body - 4;
  }
  const std::string_view piece = data.substr(0, descriptor_left_);
  data.remove_prefix(piece.size());
  descriptor_left_ -= piece.size();
  consume(piece);
  if (state_ == State::kDescriptor && descriptor_left_ == 0) startRecord();
}

void ZipStream::startRecord() {
  state_ = State::kHeader;
  record_.clear();
  record_len_ = kLocalHeaderLen;
  // keep_until_ only ever grows, so this never shrinks a keep already promised.
  keep_until_ = std::max(keep_until_, offset_ + kLocalHeaderLen);
}

void ZipStream::consume(std::string_view bytes) {
  if (state_ == State::kLost) {
    offset_ += bytes.size();
    return;
  }
  if (offset_ < keep_until_) {
    const std::string_view keep =
        bytes.substr(0, static_cast<size_t>(std::min<uint64_t>(bytes.size(), keep_until_ - offset_)));
    // Bytes that continue the last range extend it, so a header split over many Writes stays one
    // range and costs kRangeCost once.
    if (!kept_.empty() && kept_.back().offset + kept_.back().bytes.size() == offset_) {
      kept_.back().bytes.append(keep);
    } else {
      kept_.push_back({offset_, std::string(keep)});
      kept_bytes_ += kRangeCost;
    }
    kept_bytes_ += keep.size();
  }
  // Holds at least the last kTailLen bytes but lets the tail grow to twice that before trimming,
  // so each small append does not shift the string.
  if (bytes.size() >= kTailLen) {
    tail_.assign(bytes.substr(bytes.size() - kTailLen));
  } else {
    tail_.append(bytes);
    if (tail_.size() > 2 * kTailLen) tail_.erase(0, tail_.size() - kTailLen);
  }
  offset_ += bytes.size();
  // Going over the limit drops everything kept so far, including the kept bytes just counted.
  if (kept_bytes_ > keep_limit_) lose();
}

void ZipStream::lose() {
  state_ = State::kLost;
  in_member_ = false;
  // Swapping with empty objects releases their memory, not just their contents.
  std::vector<Kept>().swap(kept_);
  std::string().swap(tail_);
  std::string().swap(record_);
}

bool ZipStream::matches(const std::vector<ZipMember>& members) const {
  // A member still open when the stream stopped is left out, since its data was not followed
  // whole.
  const size_t whole = followed_.size() - (in_member_ ? 1 : 0);
  if (whole != members.size()) return false;
  for (size_t i = 0; i < members.size(); ++i) {
    const ZipMember& m = members[i];
    const FollowedMember& f = followed_[i];
    // Each listed member must be stored and sit exactly where followed member i's data lay, with
    // the same length, so the sink's i-th member is member i.
    if (m.method != kMethodStored || m.data_offset != f.data_offset ||
        m.compressed_size != f.data_length) {
      return false;
    }
  }
  return true;
}

std::optional<Result<std::vector<ZipMember>>> ZipStream::Finish(const Context& ctx) {
  if (state_ == State::kLost) return std::nullopt;
  KeptSource source(kept_, tail_, offset_);
  auto members = ReadMembers(ctx, source, offset_, 1);
  // A miss is checked before the result, because a failure caused by dropped bytes says nothing
  // about the archive.
  if (source.missed()) return std::nullopt;
  // A failure is returned as is. Only a success must also match the followed members.
  if (members && !matches(*members)) return std::nullopt;
  return members;
}

}  // namespace platform::zip
