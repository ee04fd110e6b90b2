// Media types and the multipart reader. The input's first line is the
// Content-Type value; what follows it is the body, read part by part through
// a source that splits it unevenly, with reads of several sizes.
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_input.h"
#include "platform/mime/media_type.h"
#include "platform/mime/multipart.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = fuzz::AsText(data, size);
  const size_t eol = input.find('\n');
  const std::string_view content_type = input.substr(0, eol);
  (void)platform::mime::ParseMediaType(content_type);
  auto boundary = platform::mime::FormDataBoundary(content_type);
  if (!boundary || eol == std::string_view::npos) return 0;
  const std::string_view body = input.substr(eol + 1);

  fuzz::ChoppyReader source(body);
  platform::mime::MultipartReader reader(source, *boundary);
  static constexpr size_t kReadSizes[] = {1, 4096, 13, 100000};
  static char buf[100000];
  size_t turn = 0;
  size_t content = 0;
  for (;;) {
    auto part = reader.NextPart();
    if (!part || *part == nullptr) break;
    (void)(*part)->header().Get("Content-Type");
    (void)(*part)->FormName();
    (void)(*part)->FileName();
    for (;;) {
      const size_t want = kReadSizes[turn++ % std::size(kReadSizes)];
      auto n = (*part)->Read(std::span(buf, want));
      if (!n || *n == 0) break;
      content += *n;
      fuzz::Require(content <= body.size(), "part contents come from the body");
    }
  }
  return 0;
}
