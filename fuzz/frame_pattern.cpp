// Frame patterns and the relative-path check that guards the granted root.
// The input's first 8 bytes are the frame number, the rest the pattern.
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/fuzz_input.h"
#include "roots/granted.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < sizeof(int64_t)) return 0;
  int64_t frame;
  std::memcpy(&frame, data, sizeof frame);
  const std::string pattern(fuzz::AsText(data + sizeof frame, size - sizeof frame));
  (void)roots::validateRelative(pattern);
  auto relative = roots::FormatFrame(pattern, frame);
  if (!relative) return 0;
  // Padding is at most 18 digits and a frame at most 20 characters.
  fuzz::Require(relative->size() <= pattern.size() + 20, "a frame path stays near its pattern");
  (void)roots::validateRelative(*relative);
  return 0;
}
