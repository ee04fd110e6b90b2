#include <re2/re2.h>

#include <string>

#include "platform/base/strings.h"
#include "roots/granted.h"

namespace roots {
namespace {

// Compiled once and shared read-only. Latin-1 makes [^%] match single bytes,
// so file names that are not valid UTF-8 still expand.
const RE2& placeholderExpr() {
  static const RE2* const expr = [] {
    RE2::Options options;
    options.set_log_errors(false);
    options.set_encoding(RE2::Options::EncodingLatin1);
    return new RE2("^([^%]*)%(?:0([1-9][0-9]*))?d([^%]*)$", options);
  }();
  return *expr;
}

constexpr int64_t kMaxWidth = 18;

}  // namespace

platform::Result<std::string> FormatFrame(const std::string& pattern, int64_t frame) {
  if (!pattern.empty() && pattern.find('%') == std::string::npos) return pattern;
  std::string prefix, width, suffix;
  if (!RE2::FullMatch(pattern, placeholderExpr(), &prefix, &width, &suffix)) {
    return platform::Fail("pattern " + platform::Quote(pattern) +
                              " must contain exactly one %d or %0Nd placeholder",
                          platform::ErrorKind::kInvalid);
  }
  std::string number = std::to_string(frame);
  if (!width.empty()) {
    auto n = platform::ParseInt64(width);
    if (!n || *n > kMaxWidth) {
      return platform::Fail("pattern " + platform::Quote(pattern) + " has invalid frame padding",
                            platform::ErrorKind::kInvalid);
    }
    if (static_cast<int64_t>(number.size()) < *n) {
      // The sign stays first and counts toward the width.
      size_t at = frame < 0 ? 1 : 0;
      number.insert(at, static_cast<size_t>(*n) - number.size(), '0');
    }
  }
  return prefix + number + suffix;
}

}  // namespace roots
