// The receiving side's archive check done while the archive streams to
// where it is stored: each member's CRC-32 and SHA-256 are computed as its
// bytes pass, and the directory and layout are checked from the records kept
// on the way, so the stored archive need not be read again.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/records.h"
#include "platform/base/context.h"
#include "platform/base/crypto.h"
#include "platform/base/error.h"
#include "platform/zip/stream.h"

namespace transfer {

// One archive, written once front to back, then verified once.
class ArchiveCheck {
 public:
  // manifest tells how long the members written with data descriptors are;
  // it should be the manifest Verify is given, and need not outlive this.
  explicit ArchiveCheck(const model::SequenceManifest& manifest);
  ArchiveCheck(const ArchiveCheck&) = delete;
  ArchiveCheck& operator=(const ArchiveCheck&) = delete;

  // The archive's next bytes.
  void Write(std::string_view data);

  // After the last byte, with the archive stored at path: exactly what
  // VerifyArchive(ctx, path, manifest) gives. The stored file is read only
  // for an archive the stream alone cannot tell about (one this system's
  // writer does not make, or one sent before its manifest).
  platform::Status Verify(const platform::ContextPtr& ctx, const std::string& path,
                          const model::SequenceManifest& manifest);

 private:
  // Each member's SHA-256 as its data passes.
  class digests : public platform::zip::MemberSink {
   public:
    void Begin() override { sha_.emplace(); }
    void Data(std::string_view data) override { sha_->Update(data); }
    void End() override { hex.push_back(sha_->HexDigest()); }
    std::vector<std::string> hex;

   private:
    std::optional<platform::Sha256> sha_;
  };

  std::map<std::string, uint64_t, std::less<>> lengths_;
  digests digests_;
  platform::zip::ZipStream stream_;
};

}  // namespace transfer
