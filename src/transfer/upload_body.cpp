/*
 * Splits a multipart/form-data upload body into a decoded manifest and a payload handed to a
 * caller's callback, stopping at the first failure. ReadUploadParts walks the parts in order
 * through a MultipartReader. A "manifest" part goes through decodeManifest, which reads a bounded
 * prefix, parses its first JSON value and decodes it into a SequenceManifest. A "payload" part
 * goes to the callback together with what was read before it. The Writer overload wraps the
 * callback form around a plain copy.
 */
#include "transfer/upload_body.h"

#include <string>

#include "platform/json/json.h"
#include "platform/mime/multipart.h"

namespace transfer {

using platform::Fail;
using platform::Result;

namespace {

// The first JSON value of text. A value cut short fails with one message,
// whatever token was cut (the parser would otherwise quote that token).
Result<platform::json::Value> parseFirstValue(std::string_view text) {
  auto value = platform::json::ParseFirst(text);
  if (!value && value.error().Is(platform::ErrorKind::kUnexpectedEOF)) {
    return Fail("json: unexpected end of input", platform::ErrorKind::kUnexpectedEOF);
  }
  return value;
}

Result<model::SequenceManifest> decodeManifest(platform::Reader& part) {
  // Every manifest failure, whether from reading, parsing or decoding, gets the same "invalid
  // manifest" wrap.
  auto fail = [](const platform::Error& e) { return Fail(e.Wrap("invalid manifest")); };
  // Whatever lies beyond the limit is cut off, so an oversized manifest
  // fails as JSON that ends too early.
  auto text = platform::ReadAtMost(part, kMaxManifestBytes);
  if (!text) return fail(text.error());
  auto value = parseFirstValue(*text);
  if (!value) return fail(value.error());
  auto manifest = model::DecodeManifest(*value);
  if (!manifest) return fail(manifest.error());
  return manifest;
}

}  // namespace

Result<UploadParts> ReadUploadParts(platform::Reader& body, std::string_view boundary,
                                    platform::Writer& payload) {
  return ReadUploadParts(body, boundary,
                         [&](platform::Reader& content, const UploadParts&) -> platform::Status {
                           // Copies in steps of 256 KiB (256 << 10).
                           auto copied = platform::Copy(payload, content, 256 << 10);
                           if (!copied) return Fail(copied.error());
                           return {};
                         });
}

Result<UploadParts> ReadUploadParts(platform::Reader& body, std::string_view boundary,
                                    const PayloadReader& payload) {
  platform::mime::MultipartReader reader(body, boundary);
  UploadParts parts;
  for (;;) {
    auto part = reader.NextPart();
    if (!part) return Fail(part.error());
    // A null part marks the closing delimiter. parts is returned even when the manifest or payload
    // never came, so hasManifest and hasPayload are left for the caller to check.
    if (*part == nullptr) return parts;
    const std::string& name = (*part)->FormName();
    if (name == "manifest") {
      if (parts.hasManifest) return Fail("duplicate manifest", platform::ErrorKind::kInvalid);
      auto manifest = decodeManifest(**part);
      if (!manifest) return Fail(manifest.error());
      parts.manifest = std::move(*manifest);
      parts.hasManifest = true;
    } else if (name == "payload") {
      // Checked before the callback runs, so a second payload part fails before any of its bytes
      // reach the callback.
      if (parts.hasPayload) return Fail("duplicate payload", platform::ErrorKind::kInvalid);
      // before tells the callback whether the manifest came ahead of the payload.
      if (auto read = payload(**part, parts); !read) return Fail(read.error());
      parts.hasPayload = true;
    }
  }
}

}  // namespace transfer
