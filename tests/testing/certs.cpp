/*
 * Makes a throw-away CA, then a server key and request, then a CA-signed server certificate, in
 * one shell inside dir, returning the three file paths.
 */
#include "testing/certs.h"

namespace testing_util {

platform::Result<TestCertificates> MakeTestCertificates(const TempDir& dir,
                                                        const std::string& san) {
  TestCertificates certs{dir.Join("ca.pem"), dir.Join("server.pem"), dir.Join("server.key")};
  // The x509 step reads the alternative names from this file.
  dir.Write("server.ext", "subjectAltName=" + san + "\n");
  const std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  // With input from /dev/null no step waits on a prompt, and && stops at the first failure.
  auto made = RunShell(
      "(cd '" + dir.path() + "' && " +
      "openssl req -x509" + key + " -keyout ca.key -out ca.pem -days 2 -subj /CN=Test-CA && " +
      "openssl req" + key + " -keyout server.key -out server.csr -subj /CN=127.0.0.1 && " +
      "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial " +
      "-out server.pem -days 2 -extfile server.ext) </dev/null");
  if (made.status != 0) return platform::Fail("openssl: " + made.out);
  return certs;
}

}  // namespace testing_util
