/*
 * Runs a local S3-style server as a Node.js child process and drives the storage owner's side of
 * multipart uploads through a helper script. Missing reports what the host lacks before anything
 * starts. Start opens the log, launches s3rver on port 0 and asks the child for its listening
 * port, which gives the endpoint that every later call passes on. StartUpload, Complete and Read
 * all go through run, which adds endpoint, CA file, bucket and key to the helper's arguments and
 * turns a nonzero exit into a failure. PartETag computes locally the value the server returns for
 * a part, so tests can build the completion list themselves.
 */
#include "testing/s3_peer.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <filesystem>

#ifndef TARNOVAL_TEST_PEERS_DIR
#define TARNOVAL_TEST_PEERS_DIR "tests/peers"
#endif

namespace testing_util {

namespace {

using namespace std::chrono_literals;

// Relative by default, so peer paths resolve against the working directory unless the build
// defines TARNOVAL_TEST_PEERS_DIR.
constexpr const char* kPeersDir = TARNOVAL_TEST_PEERS_DIR;
// The longest one helper call may take; each is a few requests on loopback.
constexpr auto kHelperTimeout = 60s;

// With the default directory, "s3-multipart.mjs" becomes "tests/peers/s3-multipart.mjs".
std::string peerPath(const std::string& name) { return std::string(kPeersDir) + "/" + name; }

}  // namespace

std::string S3Peer::Missing() {
  auto node = RunCommand({"node", "--version"}, 20s);
  // Status 127, the usual exit for a program that could not be run, is reported as not found
  // rather than with its standard error.
  if (node.status != 0) {
    return "Node.js is not installed (node --version: " +
           (node.status == 127 ? std::string("not found") : node.err) +
           "); scripts/install-deps.sh installs it and the storage peer";
  }
  // Each package is checked by its package.json under node_modules, without running it; the first
  // absent one in this order is the one reported.
  for (const char* package :
       {"s3rver", "@aws-sdk/client-s3", "@aws-sdk/s3-request-presigner"}) {
    std::string manifest = peerPath(std::string("node_modules/") + package + "/package.json");
    if (!std::filesystem::exists(manifest)) {
      return std::string("the npm package ") + package + " is not installed in " + kPeersDir +
             "; scripts/install-deps.sh installs it";
    }
  }
  return "";
}

platform::Result<std::unique_ptr<S3Peer>> S3Peer::Start(const TestCertificates& certs,
                                                        const TempDir& dir) {
  std::string log = dir.Join("s3.log");
  // One file takes both output streams. O_TRUNC drops output from an earlier run in the same dir,
  // and mode 0600 applies only when the file is created.
  int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return platform::Fail(platform::Error::FromErrno(errno, "open", log));
  ChildOptions options;
  options.out = Stream::Fd(fd);
  options.err = Stream::Fd(fd);
  // Started as node itself, not through a wrapper, so that the process owned
  // here is the server.
  ChildProcess child = ChildProcess::Exec(
      {"node", peerPath("node_modules/s3rver/bin/s3rver.js"), "--directory", dir.Join("s3"),
       "--address", "127.0.0.1", "--port", "0", "--key", certs.key_file, "--cert",
       certs.cert_file, "--no-vhost-buckets"},
      options);
  ::close(fd);
  // Built before the port is known so that Log can read dir/s3.log if start-up fails; the
  // constructor is private, hence new rather than make_unique.
  std::unique_ptr<S3Peer> peer(new S3Peer(std::move(child), certs.ca_file, dir.path()));
  // The port was left to the system; 0 here means none appeared within 30 seconds, and the
  // server's log goes into the failure.
  int port = peer->server_.ListeningPort(30s);
  if (port == 0) return platform::Fail("s3rver did not start listening: " + peer->Log());
  peer->endpoint_ = "https://127.0.0.1:" + std::to_string(port);
  return peer;
}

// Rereads the whole file on each call, so it shows everything printed up to now.
std::string S3Peer::Log() const { return ReadAll(dir_ + "/s3.log"); }

platform::Result<std::string> S3Peer::run(const std::string& mode, const std::string& bucket,
                                          const std::string& key,
                                          std::vector<std::string> args) {
  // Endpoint and CA file come from Start, so run works only on a started peer; the caller's args
  // follow the common options.
  std::vector<std::string> argv = {"node",       peerPath("s3-multipart.mjs"), mode,
                                   "--endpoint", endpoint_,
                                   "--ca",       ca_file_,
                                   "--bucket",   bucket,
                                   "--key",      key};
  argv.insert(argv.end(), args.begin(), args.end());
  auto result = RunCommand(argv, kHelperTimeout);
  // A nonzero status, including -1 when the 60-second limit killed the helper, becomes a failure
  // carrying its standard error.
  if (result.status != 0) {
    return platform::Fail("s3-multipart " + mode + " (status " + std::to_string(result.status) +
                          "): " + result.err);
  }
  return result.out;
}

platform::Result<S3Peer::Upload> S3Peer::StartUpload(const std::string& bucket,
                                                     const std::string& key, int count) {
  auto out = run("start", bucket, key, {"--count", std::to_string(count)});
  if (!out) return platform::Fail(out.error());
  // Parsing without exceptions yields a discarded value on bad JSON, which fails is_object below,
  // so malformed output ends in the same failure.
  auto answer = nlohmann::json::parse(*out, nullptr, false);
  // Exactly count URLs are required, so part n is always at part_urls[n - 1]; with count 3 the
  // array must hold three strings.
  if (!answer.is_object() || !answer["upload_id"].is_string() ||
      !answer["part_urls"].is_array() || answer["part_urls"].size() != static_cast<size_t>(count)) {
    return platform::Fail("s3-multipart start printed an unexpected answer: " + *out);
  }
  return Upload{answer["upload_id"].get<std::string>(),
                answer["part_urls"].get<std::vector<std::string>>()};
}

platform::Status S3Peer::Complete(const std::string& bucket, const std::string& key,
                                  const std::string& upload_id, const nlohmann::json& parts) {
  // The whole parts list is dumped into a single command-line argument.
  auto out = run("complete", bucket, key, {"--upload-id", upload_id, "--parts", parts.dump()});
  if (!out) return platform::Fail(out.error());
  // The complete mode should print nothing; any output counts as a failure and is shown.
  if (!out->empty()) return platform::Fail("s3-multipart complete printed: " + *out);
  return {};
}

platform::Result<std::string> S3Peer::Read(const std::string& bucket, const std::string& key) {
  // A fixed name in dir, reused by every Read; the helper writes the object there and it is
  // removed once read.
  std::string file = dir_ + "/s3-object.read";
  auto out = run("get", bucket, key, {"--out", file});
  if (!out) return platform::Fail(out.error());
  std::string bytes = ReadAll(file);
  std::filesystem::remove(file);
  return bytes;
}

std::string S3Peer::PartETag(std::string_view part) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // MD5 fills 16 bytes of digest and sets size to 16, giving 32 hex digits.
  EVP_Digest(part.data(), part.size(), digest, &size, EVP_md5(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string etag = "\"";
  for (unsigned int i = 0; i < size; ++i) {
    // High nibble first, in lowercase: a byte 0x3f becomes "3f".
    etag += kHex[digest[i] >> 4];
    etag += kHex[digest[i] & 15];
  }
  // The double quotes are part of the value, as the server gives it.
  return etag + "\"";
}

}  // namespace testing_util
