// Times as the system writes them.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace platform {

using SystemTime = std::chrono::system_clock::time_point;

// UTC RFC 3339 with up to nine fractional digits, trailing zeros dropped,
// e.g. 2026-12-15T02:05:52.12Z.
std::string FormatRFC3339(SystemTime t);
// Parses RFC 3339 with an optional fraction and a Z or ±hh:mm offset.
Result<SystemTime> ParseRFC3339(std::string_view s);

}  // namespace platform
