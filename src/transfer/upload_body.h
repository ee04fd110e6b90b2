// Reading a sequence upload body: the sealed manifest and the payload
// archive out of a multipart/form-data stream. Shared by every receiver of
// sequence uploads (the proof control plane, the Relay's SaaS branch).
#pragma once

#include <functional>
#include <string_view>

#include "model/records.h"
#include "platform/base/crypto.h"
#include "platform/base/error.h"
#include "platform/base/io.h"

namespace transfer {

struct UploadParts {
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
platform::Result<UploadParts> ReadUploadParts(platform::Reader& body, std::string_view boundary,
                                              platform::Writer& payload);

// Takes the first payload part's content, knowing what was read before it;
// its failure ends the reading and is returned.
using PayloadReader =
    std::function<platform::Status(platform::Reader& content, const UploadParts& before)>;

// The same, with the payload handed to payload to read.
platform::Result<UploadParts> ReadUploadParts(platform::Reader& body, std::string_view boundary,
                                              const PayloadReader& payload);

}  // namespace transfer
