// Reading a sequence upload body: the sealed manifest and the payload
// archive out of a multipart/form-data stream.
#pragma once

#include <string_view>

#include "model/records.h"
#include "platform/crypto.h"
#include "platform/error.h"
#include "platform/io.h"

namespace proof {

// Passes a body through while feeding every byte read into a SHA-256.
class hashingReader : public platform::Reader {
 public:
  explicit hashingReader(platform::Reader& src) : src_(src) {}
  platform::Result<size_t> Read(std::span<char> buf) override;
  // 64 lowercase hexadecimal digits; ends the digest.
  std::string HexDigest() { return sha_.HexDigest(); }

 private:
  platform::Reader& src_;
  platform::Sha256 sha_;
};

// Passes writes through while hashing and counting them, so the stored
// package's digest is known without reading the file once more.
class hashingWriter : public platform::Writer {
 public:
  explicit hashingWriter(platform::Writer& dst) : dst_(dst) {}
  platform::Status Write(std::string_view data) override {
    sha_.Update(data);
    bytes_ += static_cast<int64_t>(data.size());
    return dst_.Write(data);
  }
  // 64 lowercase hexadecimal digits; ends the digest.
  std::string HexDigest() { return sha_.HexDigest(); }
  int64_t bytes() const { return bytes_; }

 private:
  platform::Writer& dst_;
  platform::Sha256 sha_;
  int64_t bytes_ = 0;
};

struct uploadParts {
  model::SequenceManifest manifest;
  bool hasManifest = false;
  bool hasPayload = false;
};

// The most of a manifest part that is decoded.
inline constexpr size_t kMaxManifestBytes = 4 << 20;

// Reads the parts of body up to and including the closing delimiter: the
// "manifest" part is decoded (at most kMaxManifestBytes of it), the
// "payload" part copied to payload, other parts read through. Each failure
// is the message a client sees: the multipart reader's, "duplicate
// manifest", "duplicate payload", "invalid manifest: ..." or the copy's.
platform::Result<uploadParts> readUploadParts(platform::Reader& body, std::string_view boundary,
                                              platform::Writer& payload);

}  // namespace proof
