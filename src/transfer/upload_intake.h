// Taking in a sequence upload body at the pace of its slowest step: the body
// is read once and the payload written once, while the body digest, the
// package digest and the archive check run on other threads over the same
// bytes, so that all three are ready when the last byte is written.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "model/records.h"
#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/base/io.h"
#include "transfer/archive.h"
#include "transfer/archive_check.h"
#include "transfer/upload_body.h"

namespace transfer {

struct ReceivedUpload {
  UploadParts parts;
  // Of every byte of the body, what follows the closing delimiter included.
  std::string bodySHA256;
  // Of the payload as written.
  FileChecksum package;

  // VerifyArchive's answer for the payload as stored at path, against
  // manifest; from what streamed past when that suffices.
  platform::Status VerifyPayload(const platform::ContextPtr& ctx, const std::string& path,
                                 const model::SequenceManifest& manifest);

  // Follows the payload when its manifest came first.
  std::unique_ptr<ArchiveCheck> archive;
};

// Reads body to its end: the parts by ReadUploadParts' rules, the first
// payload part's content written to payload, then whatever follows the
// closing delimiter. Fails as ReadUploadParts does, then with the failure
// of reading the rest. With digests false, bodySHA256 and package.sha256
// stay empty, for a caller that has the body's digest already and derives
// the package's itself.
platform::Result<ReceivedUpload> ReceiveUpload(platform::Reader& body, std::string_view boundary,
                                               platform::Writer& payload, bool digests = true);

}  // namespace transfer
