/*
 * Receives an upload body in one pass, while SHA-256 digests of the whole body and of the payload,
 * plus an archive check, are fed on lanes that share a fixed block pool. ReceiveUpload tees the
 * body into the body lane. ReadUploadParts then hands the payload part to a callback that copies
 * it to payload and to the package and archive lanes, and whatever follows the closing delimiter
 * is read last. The lanes are drained before the digests are taken, and the archive check is kept
 * for VerifyPayload.
 */
#include "transfer/upload_intake.h"

#include <vector>

#include "platform/base/crypto.h"
#include "platform/base/lane.h"

namespace transfer {
namespace {

using platform::Fail;

// Blocks in flight between the reading thread and the lanes: enough to
// ride out the lanes' uneven pace, little enough to keep memory small.
constexpr size_t kBlockSize = 512 << 10;
// At most 12 × 512 KiB = 6 MiB sits in the pool at once.
constexpr size_t kBlocks = 12;

}  // namespace

platform::Status ReceivedUpload::VerifyPayload(const platform::ContextPtr& ctx,
                                               const std::string& path,
                                               const model::SequenceManifest& manifest) {
  // The streamed check exists only when the manifest preceded the payload; otherwise the stored
  // file is verified from scratch.
  if (archive) return archive->Verify(ctx, path, manifest);
  return VerifyArchive(ctx, path, manifest);
}

platform::Result<ReceivedUpload> ReceiveUpload(platform::Reader& body, std::string_view boundary,
                                               platform::Writer& payload, bool digests) {
  ReceivedUpload out;
  platform::Sha256 bodySHA, packageSHA;
  platform::BlockPool pool(kBlocks, kBlockSize);
  // Each lane ends before what it feeds goes away.
  platform::Lane bodyLane([&](std::string_view d) { bodySHA.Update(d); });
  platform::Lane packageLane([&](std::string_view d) { packageSHA.Update(d); });
  std::unique_ptr<ArchiveCheck> archive;
  std::unique_ptr<platform::Lane> archiveLane;
  platform::LaneTeeReader tee(body, pool, bodyLane);
  // With digests off the tee is never read, so the body lane sees no bytes.
  platform::Reader& source = digests ? static_cast<platform::Reader&>(tee) : body;

  auto parts = ReadUploadParts(
      source, boundary,
      [&](platform::Reader& content, const UploadParts& before) -> platform::Status {
        std::vector<platform::Lane*> lanes;
        if (digests) lanes.push_back(&packageLane);
        if (before.hasManifest) {
          archive = std::make_unique<ArchiveCheck>(before.manifest);
          archiveLane = std::make_unique<platform::Lane>(
              [check = archive.get()](std::string_view d) { check->Write(d); });
          lanes.push_back(archiveLane.get());
        }
        auto copied = platform::CopyAlongLanes(payload, content, pool, lanes);
        if (!copied) return Fail(copied.error());
        out.package.bytes = *copied;
        return {};
      });
  if (!parts) return Fail(parts.error());
  platform::DiscardWriter rest;
  // Reading to the end keeps the bytes after the closing delimiter in the body digest.
  if (auto drained = platform::Copy(rest, source, 64 << 10); !drained) {
    return Fail(drained.error());
  }

  bodyLane.Drain();
  packageLane.Drain();
  if (archiveLane) archiveLane->Drain();
  out.parts = std::move(*parts);
  if (digests) {
    out.bodySHA256 = bodySHA.HexDigest();
    out.package.sha256 = packageSHA.HexDigest();
  }
  out.archive = std::move(archive);
  return out;
}

}  // namespace transfer
