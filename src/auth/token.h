// Credentials: token files and bearer checks.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace auth {

// The token in the file at path, without leading or trailing Unicode white
// space. A read failure is returned unchanged; a file with nothing else
// fails with "token file %q is empty".
platform::Result<std::string> ReadToken(const std::string& path);

// Whether header is exactly "Bearer " followed by expected. An empty expected
// token matches nothing. For equal lengths the time taken does not depend on
// where the bytes differ.
bool ValidBearer(std::string_view header, std::string_view expected);

// Whether a and b are the same bytes. For equal lengths the time taken does
// not depend on where they differ, so a caller cannot guess a credential
// byte by byte.
bool EqualSecrets(std::string_view a, std::string_view b);

}  // namespace auth
