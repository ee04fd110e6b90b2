/*
 * Feeds the archive through a ZipStream with a per-member SHA-256 sink and manifest lengths, then
 * verifies from what the stream recorded. It reads the stored file only when the stream cannot
 * decide.
 */
#include "transfer/archive_check.h"

#include "transfer/archive.h"

namespace transfer {

// lengths_ and digests_ are declared before stream_, so both exist when stream_ is constructed.
ArchiveCheck::ArchiveCheck(const model::SequenceManifest& manifest)
    : stream_(
          [this](std::string_view name) -> std::optional<uint64_t> {
            auto it = lengths_.find(name);
            if (it == lengths_.end()) return std::nullopt;
            return it->second;
          },
          digests_) {
  if (!manifest.files) return;
  // Only hints: a wrong length leaves the archive to VerifyArchive.
  for (const model::ManifestFile& f : *manifest.files) {
    if (f.size >= 0) lengths_.emplace(f.path, static_cast<uint64_t>(f.size));
  }
}

void ArchiveCheck::Write(std::string_view data) { stream_.Write(data); }

platform::Status ArchiveCheck::Verify(const platform::ContextPtr& ctx, const std::string& path,
                                      const model::SequenceManifest& manifest) {
  auto members = stream_.Finish(*ctx);
  // An empty result means the stream cannot tell, so the check falls back to reading the stored
  // file in full.
  if (!members) return VerifyArchive(ctx, path, manifest);
  if (!*members) return platform::Fail(members->error());
  // What a member reader would give at the end of each member's data.
  const auto& followed = stream_.followed();
  return VerifyMembers(**members, manifest, [&](size_t i) -> platform::Result<std::string> {
    if (auto err = ctx->Err()) return platform::Fail(*err);
    const platform::zip::ZipMember& m = (**members)[i];
    // Runs the member reader's CRC-32 and length checks on values recorded while the bytes
    // streamed past.
    if (auto s = platform::zip::CheckContents(m, followed[i].crc32, followed[i].data_length); !s) {
      return platform::Fail(s.error());
    }
    return digests_.hex[i];
  });
}

}  // namespace transfer
