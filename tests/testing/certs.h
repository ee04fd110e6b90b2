// A throw-away certificate authority and a server certificate for local TLS
// test servers, made by the openssl command.
#pragma once

#include <string>

#include "platform/base/error.h"
#include "testing/testing.h"

namespace testing_util {

struct TestCertificates {
  std::string ca_file;    // the CA certificate, PEM: what clients trust
  std::string cert_file;  // server certificate (for 127.0.0.1 and localhost by default), PEM
  std::string key_file;   // its private key, PEM
};

// Writes ca.pem, server.pem and server.key (P-256, valid two days) into dir;
// fails with openssl's output when a step fails. The server certificate
// names the subject alternative names san (openssl's form).
platform::Result<TestCertificates> MakeTestCertificates(
    const TempDir& dir, const std::string& san = "IP:127.0.0.1,DNS:localhost");

}  // namespace testing_util
