#include "platform/base/hashing.h"

#include "platform/base/lane.h"

namespace platform {

Result<size_t> HashingReader::Read(std::span<char> buf) {
  auto n = src_.Read(buf);
  if (n && *n > 0) {
    sha_.Update(std::string_view(buf.data(), *n));
    bytes_ += static_cast<int64_t>(*n);
  }
  return n;
}

Status HashingWriter::Write(std::string_view data) {
  sha_.Update(data);
  bytes_ += static_cast<int64_t>(data.size());
  return dst_.Write(data);
}

Result<HashedCopy> CopyHashed(Writer& dst, Reader& src, size_t block_size) {
  // Enough blocks for the hashing thread to fall a few behind and catch up.
  constexpr size_t kBlocks = 8;
  Sha256 sha;
  BlockPool pool(kBlocks, block_size);
  Lane hashing([&](std::string_view data) { sha.Update(data); });  // ends before sha
  Lane* lanes[] = {&hashing};
  auto copied = CopyAlongLanes(dst, src, pool, lanes);
  if (!copied) return Fail(copied.error());
  hashing.Drain();
  return HashedCopy{*copied, sha.HexDigest()};
}

}  // namespace platform
