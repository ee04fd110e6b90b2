#include "cli/connection_file.h"

#include <vector>

#include "cli/conventions.h"
#include "platform/os/file.h"
#include "platform/base/io.h"
#include "platform/json/json.h"

namespace cli {
namespace {

constexpr int64_t kMaxFileBytes = 16384;
constexpr size_t kMaxTokenBytes = 8192;

platform::Error invalidJSON() {
  return platform::Error("invalid connection file JSON", platform::ErrorKind::kInvalid);
}

// Decodes exactly one JSON value with only white space after it into a
// record, refusing members the record lacks and members of the wrong type.
platform::Result<connectionFile> decode(std::string_view text) {
  // The decoder would skip a byte-order mark; JSON allows none.
  if (text.starts_with("\xEF\xBB\xBF")) return std::unexpected(invalidJSON());
  auto value = platform::json::Parse(text);
  if (!value) return std::unexpected(invalidJSON());
  // A JSON null decodes to the empty record, which the rules then refuse.
  auto reader = platform::json::ObjectReader::Make(*value, "connectionFile", true);
  if (!reader) return std::unexpected(invalidJSON());
  if (!reader->RejectUnknown({"schema_version", "url", "token", "name", "relay_id"})) {
    return std::unexpected(invalidJSON());
  }
  connectionFile cf;
  auto version = reader->Int64("schema_version");
  auto url = reader->String("url");
  auto token = reader->String("token");
  auto name = reader->String("name");
  auto relay = reader->String("relay_id");
  if (!version || !url || !token || !name || !relay) return std::unexpected(invalidJSON());
  cf.schema_version = version->value_or(0);
  cf.url = url->value_or("");
  cf.token = token->value_or("");
  cf.name = name->value_or("");
  cf.relay_id = relay->value_or("");
  return cf;
}

}  // namespace

platform::Result<connectionFile> readConnectionFile(const std::string& path) {
  // Opening a named pipe would wait for a writer; refuse what is visibly not
  // a regular file first (the check after opening still decides).
  if (auto pre = platform::os::Stat(path); pre && !pre->is_regular) {
    return platform::Fail("invalid connection file", platform::ErrorKind::kInvalid);
  }
  auto file = platform::os::File::OpenRead(path);
  if (!file) return std::unexpected(file.error());
  auto info = file->Stat();
  if (!info) return std::unexpected(info.error());
  if (!info->is_regular || info->size > kMaxFileBytes) {
    return platform::Fail("invalid connection file", platform::ErrorKind::kInvalid);
  }
  // One byte past the limit, so that a file grown since the check cannot
  // decode as a complete object.
  std::vector<char> buf(kMaxFileBytes + 1);
  // A read failure is a decoding failure, as for any streaming decoder.
  auto n = platform::ReadFull(*file, buf);
  if (!n) return std::unexpected(invalidJSON());
  auto cf = decode(std::string_view(buf.data(), *n));
  if (!cf) return cf;
  if (cf->schema_version != 1 || cf->token.empty() || cf->token.size() > kMaxTokenBytes ||
      cf->name.empty() || !secureEndpoint(cf->url)) {
    return platform::Fail("connection file needs version 1, HTTPS URL, name and credential",
                          platform::ErrorKind::kInvalid);
  }
  return cf;
}

}  // namespace cli
