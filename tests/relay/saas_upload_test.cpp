// The Relay in SaaS mode over real HTTP: uploads taken apart and verified,
// then submitted through the SaaS client to the SaaS API stand-in, whose
// part URLs lie on the HTTPS storage stand-in.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/base/crypto.h"
#include "platform/base/io.h"
#include "platform/http/client.h"
#include "platform/json/json.h"
#include "relay/relay.h"
#include "saas/client.h"
#include "testing/certs.h"
#include "testing/fake_saas.h"
#include "testing/fake_storage.h"
#include "testing/local_server.h"
#include "testing/sequence.h"
#include "testing/testing.h"

namespace relay {
namespace {

namespace fs = std::filesystem;
using platform::json::Value;
using Step = testing_util::FakeSaaS::Step;
using testing_util::FormPart;

// Bearer token that post() sends; SetUp installs the same constant as relay_.AgentToken, so
// requests are accepted only because both sides share it.
constexpr char kAgentToken[] = "agent-secret";

// Status and parsed body of one relay reply; json stays a default Value when no reply arrived or
// the body did not parse.
struct Answer {
  int status = 0;
  Value json;
  // Gives the "error" member, or an empty string when the reply is not an object or has no such
  // member, so comparing a success reply against a message fails the check instead of throwing.
  std::string error() const {
    return json.is_object() && json.contains("error") ? json["error"].get<std::string>() : "";
  }
};

class RelaySaaSTest : public ::testing::Test {
 protected:
  // Order matters: the certificates come first because the storage server and the relay's HTTP
  // client both need them, storage is built before api_, which is constructed from it, and the
  // sequence "shot-010" is made with three frames of sizes 3000, 2000 and 1000.
  void SetUp() override {
    auto certs = testing_util::MakeTestCertificates(dir_);
    ASSERT_TRUE(certs) << certs.error().message();
    auto storage = testing_util::FakeStorage::Start(*certs);
    ASSERT_TRUE(storage) << storage.error().message();
    storage_ = std::move(*storage);
    // api_ is given "key-1", the same key set as SaaS->APIKey below.
    api_ = std::make_unique<testing_util::FakeSaaS>(*storage_, "key-1");
    auto seq = testing_util::MakeSequence(dir_, "root", "shot-010", {3000, 2000, 1000});
    ASSERT_TRUE(seq) << seq.error().message();
    seq_ = *seq;

    // With no proxy, requests go straight to the local servers, and ca_file makes the test CA
    // trusted for the HTTPS storage.
    auto options = platform::http::DefaultTransport();
    options.proxy.mode = platform::net::ProxyMode::kNone;
    options.ca_file = certs->ca_file;
    options.timeout = std::chrono::seconds(30);
    relay_.AgentToken = kAgentToken;
    relay_.RelayID = "relay-7";
    relay_.SpoolDir = dir_.Join("spool");
    // The relay and its SaaS client share this one client, so part uploads to storage use the same
    // CA and timeout as the relay.
    relay_.Client = platform::http::HttpClient(options);
    relay_.Evidence = evidence::New(dir_.Join("evidence/relay.jsonl"));
    relay_.SaaS = std::make_shared<saas::Client>();
    relay_.SaaS->BaseURL = api_->url();
    relay_.SaaS->APIKey = "key-1";
    relay_.SaaS->TenantID = "tenant-1";
    // Copied from the relay so the SaaS client and the relay both report "relay-7".
    relay_.SaaS->RelayID = relay_.RelayID;
    relay_.SaaS->StateDir = dir_.Join("state");
    relay_.SaaS->HTTP = relay_.Client;
    // Started last, so the handler is taken from a relay_ whose fields are all set.
    served_ = std::make_unique<testing_util::LocalServer>(relay_.Handler());
  }

  // Posts to the relay's upload endpoint with the agent headers; "agent-1" and "transfer-1" are
  // the values the tests later find as submitted_by user, agent_id and transfer_id.
  Answer post(const std::string& body, const std::string& contentType) {
    auto request = platform::http::NewRequest("POST", served_->url("/v1/sequence-uploads"));
    EXPECT_TRUE(request);
    request->headers.Set("Authorization", std::string("Bearer ") + kAgentToken);
    request->headers.Set("Content-Type", contentType);
    request->headers.Set("X-Tarnoval-Agent-ID", "agent-1");
    request->headers.Set("X-Tarnoval-Transfer-ID", "transfer-1");
    // The reader lives on this stack frame, so the body pointer is valid only while Do below runs.
    platform::StringReader reader(body);
    request->body = &reader;
    auto answer = relay_.Client.Do(platform::Context::Background(), *request);
    EXPECT_TRUE(answer) << answer.error().message();
    // A transport failure returns a default Answer with status 0.
    if (!answer) return {};
    // Every reply, refusals included, must be JSON.
    EXPECT_EQ(answer->headers.Get("Content-Type"), "application/json");
    auto json = platform::json::Parse(answer->body);
    EXPECT_TRUE(json) << answer->body;
    return {answer->status_code, json ? *json : Value()};
  }

  // Builds the multipart body and a Content-Type carrying its boundary, then sends it through the
  // overload above.
  Answer post(const std::vector<FormPart>& parts) {
    std::string contentType;
    std::string body = testing_util::MultipartBody(parts, &contentType);
    return post(body, contentType);
  }

  // True once the handler has left nothing in the spool folder.
  bool spoolEmpties() {
    // Polls until the spool folder is empty; an error such as the folder not existing also counts
    // as empty.
    return testing_util::WaitUntil([&] {
      std::error_code ec;
      return fs::is_empty(relay_.SpoolDir, ec) || ec;
    });
  }

  std::vector<Value> events() {
    std::vector<Value> out;
    std::string text = testing_util::ReadAll(dir_.Join("evidence/relay.jsonl"));
    // One JSON value per line of relay.jsonl; a line that fails to parse fails the test and is
    // left out of the result.
    for (size_t start = 0; start < text.size();) {
      size_t end = text.find('\n', start);
      auto line = platform::json::Parse(text.substr(start, end - start));
      EXPECT_TRUE(line) << text;
      if (line) out.push_back(*line);
      start = end + 1;
    }
    return out;
  }

  testing_util::TempDir dir_;
  std::unique_ptr<testing_util::FakeStorage> storage_;
  std::unique_ptr<testing_util::FakeSaaS> api_;
  testing_util::TestSequence seq_;
  // The relay under test; served_ exposes its Handler over local HTTP.
  Server relay_;
  std::unique_ptr<testing_util::LocalServer> served_;
};

// The same upload posted twice must create one SaaS job and answer the second post from it, with
// idempotent_reused true only then.
TEST_F(RelaySaaSTest, SubmitsTheUploadAndAnswersTheHeldJobTheSecondTime) {
  // The order is fixed: the first pass creates job "sj-1", the second must reuse it.
  for (bool reused : {false, true}) {
    SCOPED_TRACE(reused ? "second upload" : "first upload");
    std::string contentType;
    Answer answer = post(testing_util::UploadBody(seq_, &contentType), contentType);
    ASSERT_EQ(answer.status, 200) << answer.json;
    EXPECT_EQ(answer.json["job_id"], "sj-1");
    EXPECT_EQ(answer.json["manifest_id"], seq_.manifest.manifest_id);
    EXPECT_EQ(answer.json["package_sha256"], platform::Sha256Hex(seq_.archive));
    EXPECT_EQ(answer.json["state"], "uploaded");
    EXPECT_EQ(answer.json.value("idempotent_reused", false), reused);
    EXPECT_TRUE(spoolEmpties());
  }
  // A single CreateJob call across both posts proves the second answer did not submit again.
  EXPECT_EQ(api_->Calls(Step::kCreateJob).size(), 1u);
  EXPECT_EQ(api_->Calls(Step::kCreateJob)[0].json["submitted_by"]["user"], "agent-1");

  auto logged = events();
  // Each upload logs "spooled" and then "saas_job_uploaded", so there are four events, indices 1
  // and 3 are the upload events, and only index 3 is the idempotent hit.
  ASSERT_EQ(logged.size(), 4u);
  for (size_t i : {1u, 3u}) {
    const Value& e = logged[i];
    EXPECT_EQ(e["component"], "relay");
    EXPECT_EQ(e["event"], "saas_job_uploaded");
    EXPECT_EQ(e["batch_id"], "batch-1");
    EXPECT_EQ(e["item_id"], "shot-010");
    EXPECT_EQ(e["manifest_id"], seq_.manifest.manifest_id);
    EXPECT_EQ(e["transfer_id"], "transfer-1");
    EXPECT_EQ(e["job_id"], "sj-1");
    EXPECT_EQ(e["bytes"], seq_.archive.size());
    EXPECT_EQ(e["sha256"], platform::Sha256Hex(seq_.archive));
    EXPECT_EQ(e["agent_id"], "agent-1");
    EXPECT_EQ(e["relay_id"], "relay-7");
    EXPECT_EQ(e.value("idempotent_hit", false), i == 3);
  }
  EXPECT_EQ(logged[0]["event"], "spooled");
  EXPECT_EQ(logged[2]["event"], "spooled");
}

// 5 << 20 is 5,242,880 bytes, past the 4 MiB (4,194,304) limit the refusal cases hit; a 200 here
// shows only the manifest's JSON value is read, and the trailing spaces and "x" are never parsed.
TEST_F(RelaySaaSTest, ManifestValueIsReadUpToItsEndOnly) {
  // More than 4 MiB of other bytes after a short manifest in the same part.
  std::string manifest =
      testing_util::ManifestText(seq_.manifest) + std::string(5 << 20, ' ') + "x";
  Answer answer = post({{"manifest", manifest}, {"payload", seq_.archive, true}});
  EXPECT_EQ(answer.status, 200) << answer.json;
  EXPECT_TRUE(spoolEmpties());
}

// Every malformed or unverifiable upload must get 400, leave the spool empty and never reach the
// SaaS API.
TEST_F(RelaySaaSTest, UploadsThatDoNotHoldAVerifiedPackageAreRefused) {
  const std::string manifest = testing_util::ManifestText(seq_.manifest);
  const FormPart payload{"payload", seq_.archive, true};
  model::SequenceManifest renamed = seq_.manifest;
  renamed.item_id = "shot-999";
  // Same names and sizes, other bytes.
  testing_util::TempDir other;
  auto changed = testing_util::MakeSequence(other, "root", "shot-010", {3000, 2000, 1000}, 99);
  ASSERT_TRUE(changed);
  std::string fine;
  std::string body = testing_util::UploadBody(seq_, &fine);
  // Takes the boundary from after the '=' of the working Content-Type, so the "mixed" case differs
  // from a good upload only in its media type.
  std::string boundary = fine.substr(fine.find('=') + 1);

  struct Case {
    std::string name;
    std::string body;
    std::string contentType;
    std::string message;  // "" when only the status is checked
  };
  // multipart builds a Case whose body and content type match; with() then gives it a name and an
  // expected message.
  auto multipart = [](const std::vector<FormPart>& parts) {
    Case c;
    c.body = testing_util::MultipartBody(parts, &c.contentType);
    return c;
  };
  auto with = [](Case c, std::string name, std::string message) {
    c.name = std::move(name);
    c.message = std::move(message);
    return c;
  };
  const std::string wrongType = "expected multipart/form-data transfer";
  // The first four cases send a well-formed body under a wrong or boundary-less Content-Type, so
  // the refusal comes from the header alone. Part names are matched case-sensitively, so
  // "Manifest" counts as missing. The 5 MiB manifest is cut at the limit, so the parser reports an
  // unexpected end of input. The cut body checks the status only.
  std::vector<Case> cases = {
      {"json body", "{}", "application/json", wrongType},
      {"no boundary", body, "multipart/form-data", wrongType},
      {"empty boundary", body, "multipart/form-data; boundary=\"\"", wrongType},
      {"mixed", body, "multipart/mixed; boundary=" + boundary, wrongType},
      with(multipart({{"manifest", manifest}, {"manifest", manifest}, payload}), "two manifests",
           "duplicate manifest"),
      with(multipart({{"manifest", manifest}, payload, payload}), "two payloads",
           "duplicate payload"),
      with(multipart({payload}), "payload only", "manifest and payload are required"),
      with(multipart({{"Manifest", manifest}, payload}), "capitalised name",
           "manifest and payload are required"),
      with(multipart({{"manifest", "{\"manifest_id\":\"" + std::string(5 << 20, 'a') + "\"}"},
                      payload}),
           "manifest over 4 MiB", "invalid manifest: json: unexpected end of input"),
      with(multipart({{"manifest", testing_util::ManifestText(renamed)}, payload}),
           "identity mismatch", "manifest identity mismatch"),
      with(multipart({{"manifest", manifest}, {"payload", changed->archive, true}}),
           "frame differs", "archive verification: checksum mismatch for \"f_0001.exr\""),
      {"body cut short", body.substr(0, body.size() / 2), fine, ""},
  };
  // Each refusal must still clear the spool before the next case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer answer = post(c.body, c.contentType);
    EXPECT_EQ(answer.status, 400) << answer.json;
    if (!c.message.empty()) {
      EXPECT_EQ(answer.error(), c.message);
    }
    EXPECT_TRUE(spoolEmpties());
  }
  // Calls() with no step lists every call, so empty means no refused upload reached the API.
  EXPECT_TRUE(api_->Calls().empty());
}

// A failed job creation must become 502, carrying the SaaS client's error text.
TEST_F(RelaySaaSTest, FailedSubmissionIsABadGatewayWithTheClientsMessage) {
  // One scripted reply, 503 with body "down\n"; the expected message shows the trailing newline
  // trimmed.
  api_->Script(Step::kCreateJob, {{503, "down\n"}});
  std::string contentType;
  Answer answer = post(testing_util::UploadBody(seq_, &contentType), contentType);
  EXPECT_EQ(answer.status, 502);
  EXPECT_EQ(answer.error(), "create SaaS job: POST /jobs returned 503 Service Unavailable: down");
  EXPECT_TRUE(spoolEmpties());
  auto logged = events();
  // Only "spooled" is logged; a failed submission writes no saas_job_uploaded event.
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]["event"], "spooled");
}

}  // namespace
}  // namespace relay
