/*
 * Turns a PEM certificate chain and private key into GnuTLS server credentials, and makes a QUIC
 * server TLS session per connection from them. Loading reads both files, parses each on its own so
 * an error names the bad file, then loads the pair together, which also checks that the key
 * matches the certificate.
 */
#include "platform/http/h3/server_tls.h"

#include <gnutls/x509.h>

#include "platform/base/strings.h"
#include "platform/os/file.h"

namespace platform::http::h3 {
namespace {

// Points at the string's own bytes without copying them, so the datum is valid only while s lives
// unchanged.
gnutls_datum_t Datum(const std::string& s) {
  return {reinterpret_cast<unsigned char*>(const_cast<char*>(s.data())),
          static_cast<unsigned>(s.size())};
}

std::string Reason(int code) { return ToLowerASCII(gnutls_strerror(code)); }

// Each file is parsed on its own first, so that the error names the one
// that is wrong.
Status CheckPEM(const std::string& cert, const std::string& cert_file, const std::string& key,
                const std::string& key_file) {
  gnutls_datum_t cert_data = Datum(cert);
  gnutls_x509_crt_t* certs = nullptr;
  unsigned count = 0;
  int rv = gnutls_x509_crt_list_import2(&certs, &count, &cert_data, GNUTLS_X509_FMT_PEM, 0);
  if (rv < 0) return Fail("tls: failed to load certificate " + cert_file + ": " + Reason(rv));
  // The parsed certificates only prove the file parses, so they and their list are freed at once.
  for (unsigned i = 0; i < count; ++i) gnutls_x509_crt_deinit(certs[i]);
  gnutls_free(certs);
  gnutls_x509_privkey_t pkey = nullptr;
  gnutls_x509_privkey_init(&pkey);
  gnutls_datum_t key_data = Datum(key);
  rv = gnutls_x509_privkey_import2(pkey, &key_data, GNUTLS_X509_FMT_PEM, nullptr, 0);
  // Freed before rv is checked, so the key is released on success and failure alike.
  gnutls_x509_privkey_deinit(pkey);
  if (rv < 0) return Fail("tls: failed to load private key " + key_file + ": " + Reason(rv));
  return {};
}

}  // namespace

Result<Credentials> LoadServerCredentials(const std::string& cert_file,
                                          const std::string& key_file) {
  // Rejected before any file is read, as an invalid argument rather than a file error.
  if (cert_file.empty() || key_file.empty()) {
    return Fail("tls: both a certificate and a key file are required", ErrorKind::kInvalid);
  }
  auto cert = os::ReadFile(cert_file);
  if (!cert) return Fail(cert.error());
  auto key = os::ReadFile(key_file);
  if (!key) return Fail(key.error());
  if (auto checked = CheckPEM(*cert, cert_file, *key, key_file); !checked) {
    return Fail(checked.error());
  }
  gnutls_certificate_credentials_t raw = nullptr;
  if (int rv = gnutls_certificate_allocate_credentials(&raw); rv < 0) return Fail(TlsError(rv));
  // From here creds owns raw, so every later return frees it.
  Credentials creds(raw, gnutls_certificate_free_credentials);
  gnutls_datum_t cert_data = Datum(*cert), key_data = Datum(*key);
  int rv = gnutls_certificate_set_x509_key_mem2(raw, &cert_data, &key_data, GNUTLS_X509_FMT_PEM,
                                                nullptr, 0);
  // Checked before the general rv < 0 case so a mismatch gets its own message.
  if (rv == GNUTLS_E_CERTIFICATE_KEY_MISMATCH) {
    return Fail("tls: private key does not match public key", ErrorKind::kInvalid);
  }
  if (rv < 0) return Fail("tls: failed to load certificate " + cert_file + ": " + Reason(rv));
  return creds;
}

Result<TlsSession> NewServerTlsSession(const Credentials& creds,
                                       ngtcp2_crypto_conn_ref* conn_ref) {
  // GNUTLS_NO_AUTO_SEND_TICKET keeps GnuTLS from sending session tickets on its own.
  return NewTlsSession(GNUTLS_SERVER | GNUTLS_NO_AUTO_SEND_TICKET, creds, conn_ref);
}

}  // namespace platform::http::h3
