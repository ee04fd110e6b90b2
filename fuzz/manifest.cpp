// Manifest decoding and its seal. Whatever decodes also seals, and the form
// sent to others decodes on the receiving side to a manifest whose seal
// holds: sender and receiver must agree on the identity.
#include <cstdint>
#include <string>

#include "fuzz/fuzz_input.h"
#include "model/records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto value = platform::json::Parse(fuzz::AsText(data, size));
  if (!value) return 0;
  auto manifest = model::DecodeManifest(*value);
  if (!manifest) return 0;
  (void)manifest->VerifySeal();

  model::SequenceManifest sealed = *manifest;
  fuzz::Require(sealed.Seal().has_value(), "a decoded manifest seals");
  fuzz::Require(sealed.VerifySeal().has_value(), "a sealed manifest verifies");
  auto sent = platform::json::Parse(platform::json::Marshal(model::ToJSON(sealed)));
  fuzz::Require(sent.has_value(), "the sent manifest parses");
  auto received = model::DecodeManifest(*sent);
  fuzz::Require(received.has_value(), "the sent manifest decodes");
  fuzz::Require(received->VerifySeal().has_value(), "the received manifest verifies");
  return 0;
}
