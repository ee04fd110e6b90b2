/*
 * Wraps OpenSSL's EVP SHA-256 and its random bytes in the platform's types, with hex output
 * through HexEncode. A Sha256 owns one EVP context: the constructor initialises it, Update feeds
 * it, and Digest finishes it.
 */
#include "platform/base/crypto.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <vector>

#include "platform/base/strings.h"

namespace platform {

struct Sha256::Ctx {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  ~Ctx() { EVP_MD_CTX_free(md); }
};

Sha256::Sha256() : ctx_(std::make_unique<Ctx>()) {
  // A constructor cannot return an error, so a context that fails to allocate or initialise aborts
  // the process.
  if (!ctx_->md || EVP_DigestInit_ex(ctx_->md, EVP_sha256(), nullptr) != 1) std::abort();
}

Sha256::~Sha256() = default;

void Sha256::Update(std::string_view data) {
  EVP_DigestUpdate(ctx_->md, data.data(), data.size());
}

std::array<uint8_t, 32> Sha256::Digest() {
  std::array<uint8_t, 32> out{};
  unsigned int len = 0;
  // Finalising ends the stream; the context is not set up again afterwards.
  EVP_DigestFinal_ex(ctx_->md, out.data(), &len);
  return out;
}

std::string Sha256::HexDigest() {
  auto d = Digest();
  return HexEncode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

std::string Sha256Hex(std::string_view data) {
  Sha256 h;
  h.Update(data);
  return h.HexDigest();
}

void RandomBytes(void* out, size_t n) {
  // A failing system random source leaves nothing safe to do.
  if (RAND_bytes(static_cast<unsigned char*>(out), static_cast<int>(n)) != 1) std::abort();
}

std::string RandomHex(size_t n) {
  // A buffer of n bytes gives 2n hex digits.
  std::vector<char> buf(n);
  RandomBytes(buf.data(), n);
  return HexEncode(std::string_view(buf.data(), n));
}

}  // namespace platform
