/*
 * Builds the server's TLS context from PEM certificate and key files and installs the ALPN
 * callback used during each handshake. LoadServerTLS reads both files itself, loads them into an
 * asio context, checks that they match and then registers SelectAlpn. SelectAlpn walks the
 * client's offered list through Offers.
 */
#include "platform/http/tls.h"

#include <openssl/ssl.h>

#include <string_view>

#include "platform/base/strings.h"
#include "platform/os/file.h"

namespace platform::http {
namespace {

namespace asio = boost::asio;
using error_code = boost::system::error_code;

// Whether the client's ALPN list (length-prefixed names) holds name; the
// name's place in the list is stored in *at.
bool Offers(const unsigned char* in, unsigned int inlen, std::string_view name,
            const unsigned char** at) {
  for (unsigned int i = 0; i < inlen;) {
    unsigned int len = in[i];
    // A length byte that points past the end of the list makes the whole list count as unreadable,
    // so nothing from it is chosen.
    if (i + 1 + len > inlen) return false;
    if (std::string_view(reinterpret_cast<const char*>(in + i + 1), len) == name) {
      *at = in + i + 1;
      return true;
    }
    i += 1 + len;
  }
  return false;
}

// The ALPN choice: HTTP/2 when the client offers it, else HTTP/1.1 when
// offered; a client that offers neither goes on without ALPN (HTTP/1.1).
int SelectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void*) {
  // The order of this list sets the preference: "h2" is tried first, even if the client lists
  // "http/1.1" before it.
  for (std::string_view name : {std::string_view("h2"), std::string_view("http/1.1")}) {
    if (Offers(in, inlen, name, out)) {
      *outlen = static_cast<unsigned char>(name.size());
      return SSL_TLSEXT_ERR_OK;
    }
  }
  // NOACK lets the handshake go on without an agreed protocol instead of failing it.
  return SSL_TLSEXT_ERR_NOACK;
}

std::string SslErrorText(const error_code& ec) {
  std::string text = ec.message();
  // An empty message becomes "unknown error", so the returned text is never blank.
  return text.empty() ? "unknown error" : ToLowerASCII(text);
}

}  // namespace

Result<asio::ssl::context> LoadServerTLS(const std::string& cert_file, const std::string& key_file) {
  if (cert_file.empty() || key_file.empty()) {
    return Fail("tls: both a certificate and a key file are required", ErrorKind::kInvalid);
  }
  // The files are read here rather than by OpenSSL so that a missing file fails with the
  // platform's own open error.
  auto cert = os::ReadFile(cert_file);
  if (!cert) return Fail(cert.error());
  auto key = os::ReadFile(key_file);
  if (!key) return Fail(key.error());
  asio::ssl::context ctx(asio::ssl::context::tls_server);
  // The no_* flags leave TLS 1.2 and later as the only versions a client can use.
  ctx.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                  asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                  asio::ssl::context::no_tlsv1_1 | asio::ssl::context::single_dh_use);
  error_code ec;
  ctx.use_certificate_chain(asio::buffer(*cert), ec);
  if (ec) return Fail("tls: failed to load certificate " + cert_file + ": " + SslErrorText(ec));
  ctx.use_private_key(asio::buffer(*key), asio::ssl::context::pem, ec);
  if (ec) return Fail("tls: failed to load private key " + key_file + ": " + SslErrorText(ec));
  // This catches a valid key and a valid certificate that do not belong together; both loads above
  // would accept such a pair.
  if (SSL_CTX_check_private_key(ctx.native_handle()) != 1) {
    return Fail("tls: private key does not match public key", ErrorKind::kInvalid);
  }
  // Lets OpenSSL free a connection's read and write buffers while it is idle.
  SSL_CTX_set_mode(ctx.native_handle(), SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_alpn_select_cb(ctx.native_handle(), SelectAlpn, nullptr);
  return ctx;
}

}  // namespace platform::http
