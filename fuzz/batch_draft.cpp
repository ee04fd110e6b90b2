// Batch draft decoding and validation; a draft that decodes writes out in a
// form that decodes again.
#include <cstdint>

#include "fuzz/fuzz_input.h"
#include "model/records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto value = platform::json::Parse(fuzz::AsText(data, size));
  if (!value) return 0;
  auto draft = model::DecodeBatchDraft(*value);
  if (!draft) return 0;
  const bool valid = draft->Validate().has_value();
  auto written = platform::json::Parse(platform::json::Marshal(model::ToJSON(*draft)));
  fuzz::Require(written.has_value(), "a written draft parses");
  auto again = model::DecodeBatchDraft(*written);
  fuzz::Require(again.has_value(), "a written draft decodes");
  fuzz::Require(again->Validate().has_value() == valid, "a written draft validates alike");
  return 0;
}
