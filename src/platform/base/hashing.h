// Streams that feed every byte passing through them into a SHA-256 and count
// them, so data is hashed on its one trip through memory.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "platform/base/crypto.h"
#include "platform/base/io.h"

namespace platform {

class HashingReader : public Reader {
 public:
  explicit HashingReader(Reader& src) : src_(src) {}
  Result<size_t> Read(std::span<char> buf) override;
  // 64 lower-case hexadecimal digits; ends the digest.
  std::string HexDigest() { return sha_.HexDigest(); }
  int64_t bytes() const { return bytes_; }

 private:
  Reader& src_;
  Sha256 sha_;
  int64_t bytes_ = 0;
};

class HashingWriter : public Writer {
 public:
  explicit HashingWriter(Writer& dst) : dst_(dst) {}
  Status Write(std::string_view data) override;
  // 64 lower-case hexadecimal digits; ends the digest.
  std::string HexDigest() { return sha_.HexDigest(); }
  int64_t bytes() const { return bytes_; }

 private:
  Writer& dst_;
  Sha256 sha_;
  int64_t bytes_ = 0;
};

struct HashedCopy {
  int64_t bytes = 0;
  std::string sha256;  // 64 lower-case hexadecimal digits
};

// Copies src to dst while another thread hashes what passes, so that the
// hashing overlaps with the reads and writes instead of following each of
// them; memory stays within a few blocks of block_size. Returns the bytes
// copied and their SHA-256, or the first read or write failure.
Result<HashedCopy> CopyHashed(Writer& dst, Reader& src, size_t block_size = 1 << 20);

}  // namespace platform
