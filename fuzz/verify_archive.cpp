// The receiving side's archive check against one fixed manifest, from the
// stored file and while the archive streams past in uneven pieces: both
// must give the same answer for every input. The files here and in
// fuzz/make_seeds.py must agree, so that the seed archives pass and the
// fuzzer starts from archives that get as far as the digests.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "platform/base/crypto.h"
#include "transfer/archive.h"
#include "transfer/archive_check.h"

namespace {

model::ManifestFile file(std::string path, int64_t frame, const std::string& contents) {
  platform::Sha256 sha;
  sha.Update(contents);
  return {std::move(path), frame, static_cast<int64_t>(contents.size()), sha.HexDigest()};
}

model::SequenceManifest fixedManifest() {
  model::SequenceManifest m;
  m.batch_id = "batch-fuzz";
  m.item_id = "shot-010";
  m.root_id = "shots";
  m.pattern = "comp/shot_%04d.exr";
  m.start = 1;
  m.end = 3;
  m.files = std::vector<model::ManifestFile>{
      file("comp/shot_0001.exr", 1, "frame one\n"),
      file("comp/shot_0002.exr", 2, ""),
      file("comp/shot_0003.exr", 3, std::string(3000, 'z')),
  };
  fuzz::Require(m.Seal().has_value(), "fixed manifest sealed");
  return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const fuzz::ScratchDir dir;
  static const model::SequenceManifest manifest = fixedManifest();
  const std::string path = dir.Write("package.zip", fuzz::AsText(data, size));
  const auto stored = transfer::VerifyArchive(path, manifest);

  transfer::ArchiveCheck check(manifest);
  fuzz::ChoppyReader pieces(fuzz::AsText(data, size));
  char buf[64 << 10];
  for (;;) {
    auto n = pieces.Read(buf);
    if (!n || *n == 0) break;
    check.Write(std::string_view(buf, *n));
  }
  const auto streamed = check.Verify(platform::Context::Background(), path, manifest);
  fuzz::Require(stored.has_value() == streamed.has_value(), "streamed check agrees");
  fuzz::Require(stored || stored.error().message() == streamed.error().message(),
                "streamed check fails alike");
  return 0;
}
