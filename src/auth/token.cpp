/*
 * Reads credential files and checks bearer tokens. ReadToken trims the file's white space and
 * rejects an empty token. ValidBearer strips the "Bearer " scheme and passes the rest to
 * EqualSecrets, which examines every byte of equal-length inputs.
 */
#include "auth/token.h"

#include "platform/os/file.h"
#include "platform/base/strings.h"

namespace auth {

platform::Result<std::string> ReadToken(const std::string& path) {
  auto data = platform::os::ReadFile(path);
  if (!data) return platform::Fail(data.error());
  std::string_view token = platform::TrimSpace(*data);
  if (token.empty()) {
    return platform::Fail("token file " + platform::Quote(path) + " is empty",
                          platform::ErrorKind::kInvalid);
  }
  return std::string(token);
}

bool ValidBearer(std::string_view header, std::string_view expected) {
  constexpr std::string_view kScheme = "Bearer ";
  // The scheme must match case-sensitively with its single space, and an empty expected token is
  // refused before any comparison.
  if (!header.starts_with(kScheme) || expected.empty()) return false;
  return EqualSecrets(header.substr(kScheme.size()), expected);
}

bool EqualSecrets(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Accumulate every difference so the loop cannot end early on a mismatch.
  volatile unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

}  // namespace auth
