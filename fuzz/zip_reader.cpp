// The zip reader on hostile archives: the directory, then every member's
// contents read to the end with the length and CRC-32 checks there.
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "platform/zip/reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const fuzz::ScratchDir dir;
  const std::string path = dir.Write("archive.zip", fuzz::AsText(data, size));
  auto zip = platform::zip::ZipReader::Open(path);
  if (!zip) return 0;
  std::vector<char> buf(16 << 10);
  for (size_t i = 0; i < zip->members().size(); ++i) {
    const platform::zip::ZipMember& m = zip->members()[i];
    (void)m.IsRegular();
    auto member = zip->OpenMember(i);
    if (!member) continue;
    uint64_t total = 0;
    for (;;) {
      auto n = (*member)->Read(buf);
      if (!n || *n == 0) break;
      total += *n;
      // A member never yields more than the directory promises.
      fuzz::Require(total <= m.uncompressed_size, "member data within its directory size");
    }
    (void)(*member)->Close();
  }
  return 0;
}
