// Random bodies with near-delimiters inside, for the multipart tests.
#pragma once

#include <cstdint>
#include <string>

#include "testing/basics.h"

namespace platform::mime {

inline std::string RandomBytesOf(size_t n, uint32_t seed) {
  std::string out = testing_util::RandomBytes(n, seed);
  // Sprinkle near-delimiters that the reader must pass through as content.
  for (size_t i = 0; i + 8 < n; i += 997) out.replace(i, 4, "\r\n--");
  return out;
}

}  // namespace platform::mime
