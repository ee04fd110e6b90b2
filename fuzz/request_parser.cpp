// HTTP/1.x request bytes as a peer may send them: a head, then a chunked
// body, fed to the parser in uneven pieces the way a connection reads them,
// with unused bytes kept and offered again.
#include <algorithm>
#include <cstdint>
#include <span>
#include <string>

#include "fuzz/fuzz_input.h"
#include "platform/http/request_parser.h"

namespace {

using platform::http::ParseStatus;

constexpr size_t kPieces[] = {1, 5, 4096, 2, 333};

// Offers data piece by piece through parse, which consumes a prefix of
// what is pending; returns the last status, leaving unused bytes in pending.
template <typename Parse>
ParseStatus feed(std::string_view& data, std::string& pending, Parse parse) {
  ParseStatus status = ParseStatus::kNeedMore;
  for (size_t turn = 0;; ++turn) {
    const size_t used = parse(std::string_view(pending), status);
    fuzz::Require(used <= pending.size(), "the parser uses only bytes it was given");
    pending.erase(0, used);
    if (status != ParseStatus::kNeedMore || data.empty()) {
      if (status != ParseStatus::kNeedMore || used == 0) return status;
      continue;
    }
    const size_t n = std::min(data.size(), kPieces[turn % std::size(kPieces)]);
    pending.append(data.substr(0, n));
    data.remove_prefix(n);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  std::string_view data = fuzz::AsText(bytes, size);
  platform::http::RequestParser parser(1024);
  std::string pending;
  ParseStatus status = feed(data, pending, [&](std::string_view in, ParseStatus& s) {
    return parser.ParseHead(in, s);
  });
  if (status != ParseStatus::kDone) return 0;
  const auto& head = parser.head();
  fuzz::Require(head.version == 10 || head.version == 11, "a known version");
  fuzz::Require(!(head.chunked && head.content_length), "one way to tell the body's length");
  if (!head.chunked) return 0;

  // A small output, so that decoded data waits for room as it does when a
  // handler reads in small pieces.
  char out[7];
  size_t decoded = 0;
  for (;;) {
    size_t copied = 0;
    status = feed(data, pending, [&](std::string_view in, ParseStatus& s) {
      return parser.ParseChunked(in, std::span(out).subspan(copied), &copied, s);
    });
    fuzz::Require(copied <= sizeof out, "decoded bytes fit the output");
    decoded += copied;
    fuzz::Require(decoded <= size, "decoded bytes come from the input");
    if (status == ParseStatus::kNeedBuffer || (status == ParseStatus::kNeedMore && copied > 0)) {
      continue;
    }
    break;
  }
  return 0;
}
