// A sequence upload body: multipart parts with the sealed
// manifest decoded and the payload copied, under a fixed boundary.
#include <cstdint>

#include "fuzz/fuzz_input.h"
#include "transfer/upload_body.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::ChoppyReader body(fuzz::AsText(data, size));
  platform::DiscardWriter payload;
  auto parts = transfer::ReadUploadParts(body, "fuzzboundary", payload);
  if (parts && parts->hasManifest) (void)parts->manifest.VerifySeal();
  fuzz::Require(payload.bytes() <= static_cast<int64_t>(size), "payload comes from the body");
  return 0;
}
