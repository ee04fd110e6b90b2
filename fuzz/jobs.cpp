// Job records: one job (an upload answer), a batch result file and the proof
// control plane's job state file, all from the same text.
#include <cstdint>

#include "fuzz/fuzz_input.h"
#include "model/records.h"
#include "proof/job_store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const fuzz::ScratchDir dir;
  const std::string_view text = fuzz::AsText(data, size);
  if (auto value = platform::json::Parse(text)) {
    (void)model::DecodeJob(*value);
    (void)model::DecodeBatchResult(*value);
  }
  dir.Write("jobs.json", text);
  (void)proof::loadState(dir.path());
  return 0;
}
