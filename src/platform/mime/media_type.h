// Media types with parameters, as found in Content-Type ("multipart/form-data;
// boundary=x") and Content-Disposition ("form-data; name=\"f\"") values.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace platform::mime {

struct MediaType {
  // "type/subtype" or a lone token (a disposition type), in lower case.
  std::string type;
  // Parameter names in lower case; values with quoting undone.
  std::map<std::string, std::string> params;

  // The parameter's value, or "" when it is absent.
  std::string Param(std::string_view name) const;
};

// Parses a media type or disposition value. Type, subtype and parameter names
// compare without regard to case (they come back in lower case); values may
// be tokens or quoted strings (backslash escapes undone); RFC 2231 parameter
// continuations and utf-8/us-ascii encoded values are joined and decoded.
// A trailing ";" is allowed; the same parameter twice is allowed only with
// the same value. Failures, all of kind kInvalid: "mime: no media type",
// "mime: expected slash after first token", "mime: expected token after
// slash", "mime: unexpected content after media subtype", "mime: invalid
// media parameter", "mime: duplicate parameter name".
Result<MediaType> ParseMediaType(std::string_view value);

// The boundary of a Content-Type value that parses as multipart/form-data with
// a non-empty boundary parameter; nullopt for anything else.
std::optional<std::string> FormDataBoundary(std::string_view content_type);

}  // namespace platform::mime
