// SHA-256 and secure randomness.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace platform {

// Streaming SHA-256 (OpenSSL EVP). Not thread-safe; one per stream.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Update(std::string_view data);
  std::array<uint8_t, 32> Digest();  // ends the stream
  std::string HexDigest();           // 64 lower-case hex digits; ends the stream

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

std::string Sha256Hex(std::string_view data);
// n bytes from the OS's secure random source, as 2n lower-case hex digits.
std::string RandomHex(size_t n);
void RandomBytes(void* out, size_t n);

}  // namespace platform
