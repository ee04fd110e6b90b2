// The JSON reader and writer: every text that parses writes out in a form
// that parses again to the same written form.
#include <cstdint>
#include <string>

#include "fuzz/fuzz_input.h"
#include "platform/json/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  (void)platform::json::ParseFirst(text);
  auto value = platform::json::Parse(text);
  if (!value) return 0;
  const std::string compact = platform::json::Marshal(*value);
  auto again = platform::json::Parse(compact);
  fuzz::Require(again.has_value(), "written JSON parses");
  fuzz::Require(platform::json::Marshal(*again) == compact, "written JSON is stable");
  auto indented = platform::json::Parse(platform::json::MarshalIndent(*value));
  fuzz::Require(indented.has_value() && platform::json::Marshal(*indented) == compact,
                "indented JSON reads as the compact form");
  return 0;
}
