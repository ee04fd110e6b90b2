// URLs, absolute or relative references. Parsing checks every %-escape and
// the host's characters, refuses control characters, and keeps the query
// raw; errors read `parse "<url>": <reason>`.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace platform::net {

struct URL {
  std::string scheme;     // lower case
  std::string user_info;  // raw, without '@'
  bool has_user_info = false;
  std::string host;       // without port; IPv6 without brackets
  std::string port;       // digits, or empty
  std::string path;       // decoded path
  std::string raw_query;  // after '?', without '#'
  bool force_query = false;  // a '?' with nothing after it
  std::string fragment;
  std::string opaque;     // scheme:opaque forms (no "//")

  // host, or [host] for IPv6, plus ":port" when there is one.
  std::string HostPort() const;
};

Result<URL> ParseURL(std::string_view text);

// s as one path segment: every byte but letters, digits, "-", ".", "_" and
// "~" percent-encoded, and the dots of a "." or ".." segment too, so that a
// peer's identifier can never add, remove or climb path segments.
std::string EscapePathSegment(std::string_view s);

}  // namespace platform::net
