// The main path as a workstation runs it: an Agent process validates a
// sequence, then archives and uploads it in parts to HTTPS storage and
// completes it, against a stand-in control plane on loopback and either a
// stand-in storage or a real S3-style one.
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/base/clock.h"
#include "platform/base/crypto.h"
#include "testing/certs.h"
#include "testing/fake_control_plane.h"
#include "testing/fake_storage.h"
#include "testing/s3_peer.h"
#include "testing/testing.h"

namespace {

using nlohmann::json;
using testing_util::FakeControlPlane;
using testing_util::FakeStorage;
using testing_util::S3Peer;
using testing_util::TempDir;
using namespace std::chrono_literals;

namespace fs = std::filesystem;

constexpr int64_t kPartSize = 64 << 10;

json task(const std::string& item, const std::string& digest = "") {
  json t = {{"request_id", "req-" + item}, {"draft_id", "draft-1"}, {"item_id", item},
            {"root_id", "plates"},       {"pattern", "shot_%04d.exr"}, {"start", 1},
            {"end", 5},
            {"expires_at", platform::FormatRFC3339(std::chrono::system_clock::now() + std::chrono::hours(1))}};
  if (!digest.empty()) t["manifest_digest"] = digest;
  return t;
}

class AgentSubmissionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto certs = testing_util::MakeTestCertificates(dir_);
    ASSERT_TRUE(certs) << certs.error().message();
    certs_ = *certs;
    auto storage = FakeStorage::Start(certs_);
    ASSERT_TRUE(storage) << storage.error().message();
    storage_ = std::move(*storage);
    for (int f = 1; f <= 5; ++f) {
      char name[32];
      std::snprintf(name, sizeof name, "plates/shot_%04d.exr", f);
      dir_.Write(name, testing_util::RandomBytes(100000 + f, f));
    }
    cp_.OnPrepare([this](const json& body) {
      return grant("up-1", body, [this](int64_t n) { return storage_->PartURL("up-1", n); });
    });
  }

  // The prepare answer for an archive of the body's total_bytes: one part URL
  // of kPartSize bytes each.
  static FakeControlPlane::Answer grant(const std::string& upload_id, const json& body,
                                        const std::function<std::string(int64_t)>& part_url) {
    int64_t total = body.value("total_bytes", int64_t{0});
    json parts = json::array();
    for (int64_t n = 1; n <= (total - 1) / kPartSize + 1; ++n) {
      parts.push_back({{"part_number", n}, {"url", part_url(n)}});
    }
    json answer = {{"transfer_grant",
                    {{"fields", {{"upload_id", upload_id}, {"part_size_bytes", kPartSize}, {"parts", parts}}}}}};
    return FakeControlPlane::Answer{200, answer.dump()};
  }

  testing_util::ChildProcess startAgent(const std::string& url = "",
                                        const std::vector<std::string>& extra = {}) {
    std::string token = dir_.Write("token", "agent-secret\n");
    testing_util::ChildOptions options;
    options.out = testing_util::Stream::File(dir_.Join("stdout"));
    options.err = testing_util::Stream::File(dir_.Join("stderr"));
    options.env = {{"SSL_CERT_FILE", certs_.ca_file}};
    std::vector<std::string> args = {
        "agent", "run", "--url", url.empty() ? cp_.url() : url, "--token-file", token, "--state-dir",
        dir_.Join("state"), "--root", "plates=" + dir_.Join("plates"), "--upload-concurrency", "3"};
    args.insert(args.end(), extra.begin(), extra.end());
    return testing_util::StartProgram(args, options);
  }

  // Validates item, then submits it with the digest its validation reported,
  // and waits for the submission's complete call.
  void validateThenSubmit(const std::string& item) {
    cp_.AddValidation(task(item));
    ASSERT_TRUE(cp_.WaitForCalls("/validations/draft-1/" + item, 1, 20s))
        << testing_util::ReadAll(dir_.Join("stderr"));
    json ack = cp_.Calls("/validations/draft-1/" + item)[0].body;
    cp_.AddSubmission(task(item, ack["manifest_digest"]));
    ASSERT_TRUE(cp_.WaitForCalls("/submissions/draft-1/" + item + "/complete", 1, 30s))
        << testing_util::ReadAll(dir_.Join("stderr"));
  }

  std::vector<std::string> leftovers() {
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator(dir_.Join("state"))) {
      std::string name = e.path().filename();
      if (name.starts_with("source-")) found.push_back(name);
    }
    return found;
  }

  TempDir dir_;
  testing_util::TestCertificates certs_;
  std::unique_ptr<FakeStorage> storage_;
  FakeControlPlane cp_;
};

TEST_F(AgentSubmissionTest, ValidatedSequenceArrivesWholeInStorage) {
  cp_.AddValidation(task("item-1"));
  auto agent = startAgent();
  ASSERT_TRUE(cp_.WaitForCalls("/validations/draft-1/item-1", 1, 20s))
      << testing_util::ReadAll(dir_.Join("stderr"));
  json ack = cp_.Calls("/validations/draft-1/item-1")[0].body;
  EXPECT_EQ(ack["state"], "ready");
  EXPECT_EQ(ack["frame_count"], 5);
  EXPECT_EQ(ack["session_id"], "session-1");
  std::string digest = ack["manifest_digest"];

  cp_.AddSubmission(task("item-1", digest));
  ASSERT_TRUE(cp_.WaitForCalls("/submissions/draft-1/item-1/complete", 1, 30s))
      << testing_util::ReadAll(dir_.Join("stderr"));
  json prepare = cp_.Calls("/prepare")[0].body;
  json complete = cp_.Calls("/complete")[0].body;
  EXPECT_EQ(complete["upload_id"], "up-1");
  int64_t total = prepare["total_bytes"];
  int64_t parts = (total - 1) / kPartSize + 1;
  ASSERT_EQ(complete["parts"].size(), static_cast<size_t>(parts));
  auto object = storage_->Assemble("up-1", parts);
  ASSERT_TRUE(object.has_value());
  EXPECT_EQ(platform::Sha256Hex(*object), prepare["checksum_sha256"]);
  for (int64_t n = 1; n <= parts; ++n) {
    EXPECT_EQ(complete["parts"][n - 1]["part_number"], n);
    auto got = storage_->PartRequests("up-1", n);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(complete["parts"][n - 1]["etag"], got.back().etag);  // quotes included
    EXPECT_FALSE(got.back().headers.Has("Authorization"));
  }
  // The archive is a zip of the frames, named as the pattern expands.
  std::string zipPath = dir_.Write("object.zip", *object);
  auto listing = testing_util::RunShell("unzip -Z1 " + zipPath);
  EXPECT_EQ(listing.out,
            "shot_0001.exr\nshot_0002.exr\nshot_0003.exr\nshot_0004.exr\nshot_0005.exr\n");
  EXPECT_TRUE(testing_util::WaitUntil([&] { return leftovers().empty(); }));
  EXPECT_EQ(agent.Stop(), 0);
}

// The same road through a Relay on the local network: the Agent's control
// calls pass its control proxy with the Agent's own credential, and its parts
// go to the Relay, which alone sees the storage URLs.
TEST_F(AgentSubmissionTest, ThroughARelayTheAgentNeverSeesStorage) {
  testing_util::ChildOptions relayOptions;
  relayOptions.env = {{"SSL_CERT_FILE", certs_.ca_file}};
  relayOptions.err = testing_util::Stream::File(dir_.Join("relay.stderr"));
  auto relay = testing_util::StartProgram(
      {"relay", "serve", "--control-proxy", "--listen", "127.0.0.1:0", "--upstream", cp_.url(),
       "--agent-token-file", dir_.Write("uploads.token", "for-sequence-uploads\n"),
       "--relay-token-file", dir_.Write("relay.token", "relay-secret\n"), "--relay-id", "relay-1",
       "--spool", dir_.Join("spool"), "--ignore-environment-proxy"},
      relayOptions);
  int port = relay.ListeningPort();
  ASSERT_NE(port, 0) << testing_util::ReadAll(dir_.Join("relay.stderr"));

  auto agent = startAgent("http://127.0.0.1:" + std::to_string(port));
  ASSERT_NO_FATAL_FAILURE(validateThenSubmit("item-1"));
  EXPECT_EQ(cp_.Calls("/attach")[0].authorization, "Bearer agent-secret");
  json prepare = cp_.Calls("/prepare")[0].body;
  int64_t parts = (prepare["total_bytes"].get<int64_t>() - 1) / kPartSize + 1;
  auto object = storage_->Assemble("up-1", parts);
  ASSERT_TRUE(object.has_value());
  EXPECT_EQ(platform::Sha256Hex(*object), prepare["checksum_sha256"]);
  json complete = cp_.Calls("/complete")[0].body;
  for (int64_t n = 1; n <= parts; ++n) {
    auto got = storage_->PartRequests("up-1", n);
    ASSERT_FALSE(got.empty());
    EXPECT_FALSE(got.back().headers.Has("Authorization"));
    EXPECT_EQ(complete["parts"][n - 1]["etag"], got.back().etag);
  }
  EXPECT_EQ(agent.Stop(), 0);
  EXPECT_EQ(relay.Stop(), 0);
}

// The same road through a gateway over HTTP/3: control calls go over HTTPS,
// parts over QUIC to the same port number, and the gateway streams them to
// storage with no more than its upload slots at once.
TEST_F(AgentSubmissionTest, ThroughAGatewayPartsTravelOverHTTP3) {
  testing_util::ChildOptions gatewayOptions;
  gatewayOptions.env = {{"SSL_CERT_FILE", certs_.ca_file}};
  gatewayOptions.err = testing_util::Stream::File(dir_.Join("gateway.stderr"));
  auto gateway = testing_util::StartProgram(
      {"relay", "gateway", "--upstream", cp_.url(), "--listen", "127.0.0.1:0", "--tls-cert",
       certs_.cert_file, "--tls-key", certs_.key_file, "--quic", "--max-concurrent-uploads", "2",
       "--ignore-environment-proxy"},
      gatewayOptions);
  int port = gateway.ListeningPort();
  ASSERT_NE(port, 0) << testing_util::ReadAll(dir_.Join("gateway.stderr"));

  auto agent = startAgent("https://127.0.0.1:" + std::to_string(port),
                          {"--via-relay-node-id", "relay-1", "--relay-upload-transport", "quic",
                           "--ignore-environment-proxy"});
  ASSERT_NO_FATAL_FAILURE(validateThenSubmit("item-1"));
  json prepare = cp_.Calls("/prepare")[0].body;
  int64_t parts = (prepare["total_bytes"].get<int64_t>() - 1) / kPartSize + 1;
  auto object = storage_->Assemble("up-1", parts);
  ASSERT_TRUE(object.has_value());
  EXPECT_EQ(platform::Sha256Hex(*object), prepare["checksum_sha256"]);
  EXPECT_LE(storage_->MaxActive("up-1"), 2u);
  json complete = cp_.Calls("/complete")[0].body;
  for (int64_t n = 1; n <= parts; ++n) {
    auto got = storage_->PartRequests("up-1", n);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(complete["parts"][n - 1]["etag"], got.back().etag);
  }
  EXPECT_EQ(agent.Stop(), 0);
  EXPECT_EQ(gateway.Stop(), 0);
}

// The same road to real S3-style storage: the part URLs are the ones its own
// client library presigns, the ETags the Agent reports are the storage's, and
// the object the storage assembles from them is the archive the Agent
// described in its prepare call.
TEST_F(AgentSubmissionTest, S3StorageAssemblesTheArchiveFromTheReportedParts) {
  if (std::string missing = S3Peer::Missing(); !missing.empty()) {
    GTEST_SKIP() << "no S3-style storage to test against: " << missing;
  }
  auto s3 = S3Peer::Start(certs_, dir_);
  ASSERT_TRUE(s3) << s3.error().message();
  const std::string bucket = "frame-sequences", key = "draft-1/item-1/shot.zip";
  // More part URLs than the archive takes; prepare hands out the first ones.
  constexpr int64_t kPresigned = 16;
  auto upload = (*s3)->StartUpload(bucket, key, kPresigned);
  ASSERT_TRUE(upload) << upload.error().message();
  cp_.OnPrepare([urls = upload->part_urls, id = upload->upload_id](const json& body) {
    if (body.value("total_bytes", int64_t{0}) > kPresigned * kPartSize) {
      return FakeControlPlane::Answer{500, R"({"error":"more parts than presigned"})"};
    }
    return grant(id, body, [&urls](int64_t n) { return urls[n - 1]; });
  });

  auto agent = startAgent();
  ASSERT_NO_FATAL_FAILURE(validateThenSubmit("item-1")) << (*s3)->Log();
  json prepare = cp_.Calls("/prepare")[0].body;
  json complete = cp_.Calls("/complete")[0].body;
  EXPECT_EQ(complete["upload_id"], upload->upload_id);
  auto completed = (*s3)->Complete(bucket, key, upload->upload_id, complete["parts"]);
  ASSERT_TRUE(completed) << completed.error().message();
  auto object = (*s3)->Read(bucket, key);
  ASSERT_TRUE(object) << object.error().message();
  EXPECT_EQ(object->size(), prepare["total_bytes"].get<size_t>());
  EXPECT_EQ(platform::Sha256Hex(*object), prepare["checksum_sha256"]);
  // The storage assembles parts without comparing ETags, so each reported
  // ETag is held against the bytes of its part: the storage's ETag, quotes
  // included.
  size_t parts = (object->size() - 1) / kPartSize + 1;
  ASSERT_EQ(complete["parts"].size(), parts);
  for (size_t n = 1; n <= parts; ++n) {
    EXPECT_EQ(complete["parts"][n - 1]["part_number"], n);
    EXPECT_EQ(complete["parts"][n - 1]["etag"],
              S3Peer::PartETag(std::string_view(*object).substr((n - 1) * kPartSize, kPartSize)))
        << "part " << n;
  }
  EXPECT_TRUE(testing_util::WaitUntil([&] { return leftovers().empty(); }));
  EXPECT_EQ(agent.Stop(), 0);
}

// A stop while a part is in flight ends the run at once, not when storage
// answers: the part is cancelled, the archive removed, the Agent offline.
TEST_F(AgentSubmissionTest, AStopMidUploadEndsTheRunAndLeavesOnlyTheStateFiles) {
  testing_util::StorageAnswer held;
  held.hold = true;  // storage holds it for a minute
  storage_->Script("up-1", 1, {held});
  cp_.AddValidation(task("item-1"));
  auto agent = startAgent();
  ASSERT_TRUE(cp_.WaitForCalls("/validations/draft-1/item-1", 1, 20s))
      << testing_util::ReadAll(dir_.Join("stderr"));
  json ack = cp_.Calls("/validations/draft-1/item-1")[0].body;
  cp_.AddSubmission(task("item-1", ack["manifest_digest"]));
  ASSERT_TRUE(storage_->WaitHeld("up-1", 1, 30s)) << testing_util::ReadAll(dir_.Join("stderr"));
  EXPECT_EQ(agent.Stop(10s), 0) << testing_util::ReadAll(dir_.Join("stderr"));
  EXPECT_TRUE(leftovers().empty());
  json state = json::parse(testing_util::ReadAll(dir_.Join("state/runtime.json")), nullptr, false);
  EXPECT_EQ(state["status"], "offline");
}

TEST_F(AgentSubmissionTest, ChangedFramesAndStoragePeersEndInTheRightReason) {
  std::string stale(64, '0');
  cp_.AddSubmission(task("changed", stale));
  storage_->Script("up-1", 1, {testing_util::Answer(403)});
  auto agent = startAgent();
  ASSERT_TRUE(cp_.WaitForCalls("/submissions/draft-1/changed/failed", 1, 30s));
  EXPECT_EQ(cp_.Calls("/changed/failed")[0].body["reason"], "source_changed");
  EXPECT_TRUE(cp_.Calls("/changed/prepare").empty());

  cp_.AddValidation(task("denied"));
  ASSERT_TRUE(cp_.WaitForCalls("/validations/draft-1/denied", 1, 20s));
  cp_.AddSubmission(task("denied", cp_.Calls("/validations/draft-1/denied")[0].body["manifest_digest"]));
  ASSERT_TRUE(cp_.WaitForCalls("/submissions/draft-1/denied/failed", 1, 30s));
  EXPECT_EQ(cp_.Calls("/denied/failed")[0].body["reason"], "upload_failed");
  EXPECT_TRUE(cp_.Calls("/denied/complete").empty());
  EXPECT_TRUE(testing_util::WaitUntil([&] { return leftovers().empty(); }));
  EXPECT_EQ(agent.Stop(), 0);
}

}  // namespace
