// What the Agent reads from the control plane and its own state folder: the
// task list of a poll answer, part grants and receipts, and runtime.json.
#include <cstdint>

#include "agent/runtime_files.h"
#include "agent/tasks.h"
#include "fuzz/fuzz_input.h"
#include "transfer/parts.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const fuzz::ScratchDir dir;
  const std::string_view text = fuzz::AsText(data, size);
  if (auto value = platform::json::Parse(text)) {
    (void)agent::decodeTasks(*value);
    (void)transfer::DecodePartGrant(*value);
    (void)transfer::DecodePartReceipt(*value);
    if (value->is_array()) {
      for (const auto& e : *value) (void)transfer::DecodePartGrant(e);
    }
  }
  dir.Write("runtime.json", text);
  (void)agent::ReadRuntimeState(dir.path());
  return 0;
}
