// Real S3-style object storage for end-to-end tests: the s3rver package of
// tests/peers serving HTTPS on a loopback port, and beside it the storage
// owner's side of a multipart upload (start, presigned part URLs, complete,
// read back) done by the AWS SDK through tests/peers/s3-multipart.mjs.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/base/error.h"
#include "testing/certs.h"
#include "testing/testing.h"

namespace testing_util {

class S3Peer {
 public:
  struct Upload {
    std::string upload_id;
    std::vector<std::string> part_urls;  // part n at [n - 1]
  };

  // Empty when Node.js and the peer's packages are installed; otherwise what
  // is missing and how to install it.
  static std::string Missing();
  // Starts the server on 127.0.0.1 with a port the system picks, serving
  // certs' server certificate; its data lives in dir/s3 and its output in
  // dir/s3.log.
  static platform::Result<std::unique_ptr<S3Peer>> Start(const TestCertificates& certs,
                                                         const TempDir& dir);

  std::string endpoint() const { return endpoint_; }  // "https://127.0.0.1:port"
  // What the server has printed so far, for failure messages.
  std::string Log() const;

  // Creates bucket when it is missing, starts a multipart upload of key and
  // presigns count part URLs for it.
  platform::Result<Upload> StartUpload(const std::string& bucket, const std::string& key,
                                       int count);
  // Completes the upload from parts, a list of {"part_number", "etag"}.
  platform::Status Complete(const std::string& bucket, const std::string& key,
                            const std::string& upload_id, const nlohmann::json& parts);
  // The bytes of a stored object.
  platform::Result<std::string> Read(const std::string& bucket, const std::string& key);

  // The ETag the server gives a part: its MD5 in hex, in double quotes.
  static std::string PartETag(std::string_view part);

 private:
  S3Peer(ChildProcess server, std::string ca_file, std::string dir)
      : server_(std::move(server)), ca_file_(std::move(ca_file)), dir_(std::move(dir)) {}
  // Runs the helper script in mode with the common options and args; its
  // standard output, or its standard error as the failure.
  platform::Result<std::string> run(const std::string& mode, const std::string& bucket,
                                    const std::string& key, std::vector<std::string> args);

  ChildProcess server_;
  std::string ca_file_;
  std::string dir_;
  std::string endpoint_;
};

}  // namespace testing_util
