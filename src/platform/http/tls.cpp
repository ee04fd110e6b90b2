#include "platform/http/tls.h"

#include <openssl/ssl.h>

#include <algorithm>

#include "platform/base/strings.h"
#include "platform/os/file.h"

namespace platform::http {
namespace {

namespace asio = boost::asio;
using error_code = boost::system::error_code;

// The ALPN choice: HTTP/1.1 when the client offers it.
int SelectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void*) {
  static constexpr unsigned char kH1[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  for (unsigned int i = 0; i < inlen;) {
    unsigned int len = in[i];
    if (i + 1 + len > inlen) break;
    if (len == 8 && std::equal(in + i + 1, in + i + 1 + len, kH1 + 1)) {
      *out = in + i + 1;
      *outlen = static_cast<unsigned char>(len);
      return SSL_TLSEXT_ERR_OK;
    }
    i += 1 + len;
  }
  return SSL_TLSEXT_ERR_NOACK;
}

std::string SslErrorText(const error_code& ec) {
  std::string text = ec.message();
  return text.empty() ? "unknown error" : ToLowerASCII(text);
}

}  // namespace

Result<asio::ssl::context> LoadServerTLS(const std::string& cert_file, const std::string& key_file) {
  if (cert_file.empty() || key_file.empty()) {
    return Fail("tls: both a certificate and a key file are required", ErrorKind::kInvalid);
  }
  auto cert = os::ReadFile(cert_file);
  if (!cert) return Fail(cert.error());
  auto key = os::ReadFile(key_file);
  if (!key) return Fail(key.error());
  asio::ssl::context ctx(asio::ssl::context::tls_server);
  ctx.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                  asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                  asio::ssl::context::no_tlsv1_1 | asio::ssl::context::single_dh_use);
  error_code ec;
  ctx.use_certificate_chain(asio::buffer(*cert), ec);
  if (ec) return Fail("tls: failed to load certificate " + cert_file + ": " + SslErrorText(ec));
  ctx.use_private_key(asio::buffer(*key), asio::ssl::context::pem, ec);
  if (ec) return Fail("tls: failed to load private key " + key_file + ": " + SslErrorText(ec));
  if (SSL_CTX_check_private_key(ctx.native_handle()) != 1) {
    return Fail("tls: private key does not match public key", ErrorKind::kInvalid);
  }
  SSL_CTX_set_mode(ctx.native_handle(), SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_alpn_select_cb(ctx.native_handle(), SelectAlpn, nullptr);
  return ctx;
}

}  // namespace platform::http
