// Following a zip archive as its bytes stream past, so that a receiver can
// check it without reading it again: each member's data is measured (CRC-32,
// length) and handed on as it passes, and the bytes the layout check reads
// (local headers, data descriptors, the directory and the end records) are
// kept. At the end the directory and layout are checked by the same code as
// ZipReader::Open, over the kept bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/zip/reader.h"

namespace platform::zip {

// Receives the data of each member followed, member after member.
class MemberSink {
 public:
  virtual ~MemberSink() = default;
  virtual void Begin() = 0;
  virtual void Data(std::string_view data) = 0;
  virtual void End() = 0;
};

// What streamed past as one member's data.
struct FollowedMember {
  uint64_t data_offset = 0;
  uint64_t data_length = 0;
  uint32_t crc32 = 0;  // of those bytes
};

// Follows records from offset 0: stored members whose local header gives
// the data length, or leaves it to a data descriptor and DataLength knows
// it. Anything else (another method, an unknown length, more kept bytes
// than keep_limit) ends the following; the stream is then only counted.
// Not thread-safe; one thread writes, then calls Finish.
class ZipStream {
 public:
  // The data length of a member whose local header leaves it to a data
  // descriptor, by its name; nullopt when not known.
  using DataLength = std::function<std::optional<uint64_t>(std::string_view name)>;

  ZipStream(DataLength length, MemberSink& sink, size_t keep_limit = 4 << 20);

  // The next bytes of the archive.
  void Write(std::string_view data);

  // After the last byte. nullopt when the archive cannot be judged from the
  // stream: it was not followed to its directory, the checks need bytes
  // that were not kept, or a member the directory lists is not one whose
  // data was followed whole; the caller then reads the stored archive.
  // Otherwise what ZipReader::Open gives for the same bytes with ctx: the
  // members (all stored; member i's data is followed()[i] and went to the
  // sink as its i-th member) or the failure.
  std::optional<Result<std::vector<ZipMember>>> Finish(const Context& ctx);

  const std::vector<FollowedMember>& followed() const { return followed_; }

 private:
  enum class State { kHeader, kData, kDescriptor, kTrailer, kLost };
  struct Kept {
    uint64_t offset;
    std::string bytes;
  };
  class KeptSource;

  void header(std::string_view& data);
  void startMember();
  void endMember();
  void descriptor(std::string_view& data);
  void startRecord();
  // Moves past bytes of the stream, keeping those below keep_until_.
  void consume(std::string_view bytes);
  void lose();
  bool matches(const std::vector<ZipMember>& members) const;

  DataLength length_;
  MemberSink& sink_;
  size_t keep_limit_;
  State state_ = State::kHeader;
  uint64_t offset_ = 0;        // bytes of the stream so far
  std::string record_;         // the header or descriptor being gathered
  size_t record_len_ = 0;      // the header's length, once known
  uint64_t data_left_ = 0;     // of the member being followed
  uint32_t crc_ = 0;           // running CRC-32 of its data
  bool described_ = false;     // its sizes follow in a data descriptor
  bool wide_ = false;          // ... with 8-byte sizes
  size_t descriptor_left_ = 0;  // of its descriptor; 0 before its length is known
  uint64_t keep_until_ = 0;    // bytes below this offset are kept
  std::vector<Kept> kept_;
  size_t kept_bytes_ = 0;
  std::string tail_;  // the last bytes, where the end records are sought
  std::vector<FollowedMember> followed_;
  bool in_member_ = false;  // the last followed member has not ended
};

}  // namespace platform::zip
