// A control-plane prepare answer rewritten by the Relay's control proxy:
// storage part URLs become Relay paths naming fresh tokens, all or none.
// Whatever the answer, every part the Agent gets names a recorded token
// instead of a storage URL, and a refused answer leaves no token behind.
#include <chrono>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_input.h"
#include "platform/json/json.h"
#include "relay/relay.h"

namespace {

// A fixed clock, so that expiry decisions repeat for the same input.
std::chrono::system_clock::time_point fixedNow() {
  return std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
}

bool isIssuedPath(const platform::json::Value& url) {
  static const std::string kPrefix = "/v1/upload-parts/";
  if (!url.is_string()) return false;
  const auto& s = url.get_ref<const std::string&>();
  if (s.size() != kPrefix.size() + 48 || !s.starts_with(kPrefix)) return false;
  return s.find_first_not_of("0123456789abcdef", kPrefix.size()) == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body = fuzz::AsText(data, size);
  relay::Server server;
  server.Now = fixedNow;
  auto out = server.relayUploadGrants(body, "Bearer fuzz-agent");
  if (!out) {
    fuzz::Require(server.controlUploads.empty(), "a refused answer issues no token");
    return 0;
  }
  if (*out == body) return 0;  // passed through: nothing to upload
  auto doc = platform::json::Parse(*out);
  fuzz::Require(doc.has_value(), "the rewritten answer is JSON");
  const auto& parts = (*doc)["transfer_grant"]["fields"]["parts"];
  fuzz::Require(parts.is_array() && parts.size() == server.controlUploads.size(),
                "one token per part");
  for (const auto& part : parts) {
    fuzz::Require(isIssuedPath(part["url"]), "every part URL is a Relay path");
    const auto token = part["url"].get<std::string>().substr(17);
    fuzz::Require(server.controlUploads.contains(token), "every path names a recorded token");
  }
  return 0;
}
