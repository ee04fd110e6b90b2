// The SaaS submission client against the SaaS API stand-in over loopback
// HTTP, with its part URLs on the HTTPS storage stand-in.
#include "saas/client.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/base/crypto.h"
#include "platform/http/client.h"
#include "platform/json/json.h"
#include "testing/certs.h"
#include "testing/fake_saas.h"
#include "testing/fake_storage.h"
#include "testing/net.h"
#include "testing/sequence.h"
#include "testing/testing.h"
#include "transfer/archive.h"

namespace saas {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::json::Value;
using Step = testing_util::FakeSaaS::Step;
using testing_util::FakeSaaS;
using testing_util::FakeStorage;

// The key that the fake API accepts and that each Stand's client sends. The "wrong API key" case
// replaces it to get a 401.
constexpr char kAPIKey[] = "customer-key-1";
// 65536 bytes, so the three-frame package splits into three parts, as the fixture's comment notes.
constexpr int64_t kPartSize = 64 << 10;

// Permission bits only (mask 0777), for checking the ledger's 0600 and the state directory's 0700.
uint32_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// Storage and the SaaS API, fresh for each use (their IDs count from 1),
// and a client for them with its own ledger folder.
struct Stand {
  // A constructor cannot return a Result, so a failed storage start throws and fails the test. The
  // API is built on this storage with the same key. The client sends no proxy, trusts the test CA
  // so the HTTPS part URLs verify, and uses a 30 s timeout.
  Stand(const testing_util::TestCertificates& certs, const std::string& stateDir) {
    auto started = FakeStorage::Start(certs);
    if (!started) throw std::runtime_error(started.error().message());
    storage = std::move(*started);
    api = std::make_unique<FakeSaaS>(*storage, kAPIKey);
    api->SetPartSize(kPartSize);
    auto options = platform::http::DefaultTransport();
    options.proxy.mode = platform::net::ProxyMode::kNone;
    options.ca_file = certs.ca_file;
    options.timeout = std::chrono::seconds(30);
    client.BaseURL = api->url();
    client.APIKey = kAPIKey;
    client.TenantID = "tenant-1";
    client.RelayID = "relay-7";
    client.StateDir = stateDir;
    client.HTTP = platform::http::HttpClient(options);
  }

  // api is built from *storage, and members are destroyed in reverse order, so storage outlives
  // api and client.
  std::unique_ptr<FakeStorage> storage;
  std::unique_ptr<FakeSaaS> api;
  Client client;
};

// Frames of 60000, 50000 and 40000 bytes are archived into package.zip. The Stand keeps its ledger
// in dir_/state, the file that ledgerPath names.
class SaaSClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto certs = testing_util::MakeTestCertificates(dir_);
    ASSERT_TRUE(certs) << certs.error().message();
    certs_ = *certs;
    // Three frames make a package of three parts, the last one short.
    auto seq = testing_util::MakeSequence(dir_, "root", "shot-010", {60000, 50000, 40000});
    ASSERT_TRUE(seq) << seq.error().message();
    seq_ = *seq;
    package_ = dir_.Write("package.zip", seq_.archive);
    stand_ = std::make_unique<Stand>(certs_, dir_.Join("state"));
  }

  // Every submission uses the background context and the agent name "agent-1". The overload with
  // no arguments uses the fixture's manifest and package.
  platform::Result<model::Job> submit(Stand& stand, const model::SequenceManifest& m,
                                      const std::string& package) {
    return stand.client.Submit(platform::Context::Background(), "agent-1", package, m);
  }
  platform::Result<model::Job> submit() { return submit(*stand_, seq_.manifest, package_); }

  std::string ledgerPath() const { return dir_.Join("state/saas-jobs.json"); }

  testing_util::TempDir dir_;
  testing_util::TestCertificates certs_;
  testing_util::TestSequence seq_;
  std::string package_;
  std::unique_ptr<Stand> stand_;
};

// A submission is three POSTs to the API: create job, create upload package and complete. Each
// POST carries the JSON Accept and Content-Type headers and the API key header, and none carries
// Authorization. Between package and complete, each part is PUT to storage.
TEST_F(SaaSClientTest, SubmitsJobPackagePartsAndCompleteThenRecordsTheJob) {
  // Arguments the job gets with its range: start_frame is replaced, the
  // members stay in name order, and an empty model is sent as null.
  model::SequenceManifest m = seq_.manifest;
  // start_frame 99 is replaced by the manifest's start 1, and end_frame 3 is added. The body lists
  // arguments and nested keys in name order ("a" before "b") and prints 1.0 as 1.
  m.arguments["start_frame"] = 99.0;
  m.arguments["quality"] = "high";
  m.arguments["nested"] = nlohmann::json{{"b", 1.0}, {"a", 2.5}};
  // Re-sealed after the edit, because Submit refuses a manifest whose seal does not verify (see
  // the "manifest identity mismatch" case).
  ASSERT_TRUE(m.Seal());

  auto job = submit(*stand_, m, package_);
  ASSERT_TRUE(job) << job.error().message();
  const std::string digest = platform::Sha256Hex(seq_.archive);
  const int64_t size = static_cast<int64_t>(seq_.archive.size());
  // IDs come from the fresh stand's counters: job sj-1, then package pkg-2.
  EXPECT_EQ(job->job_id, "sj-1");
  EXPECT_EQ(job->batch_id, "batch-1");
  EXPECT_EQ(job->item_id, "shot-010");
  EXPECT_EQ(job->manifest_id, m.manifest_id);
  EXPECT_EQ(job->project_id, "proj-1");
  EXPECT_EQ(job->workload, "denoise");
  EXPECT_EQ(job->package_sha256, digest);
  EXPECT_EQ(job->package_bytes, size);
  EXPECT_EQ(job->state, "uploaded");
  EXPECT_FALSE(job->idempotent_reused);

  auto calls = stand_->api->Calls();
  ASSERT_EQ(calls.size(), 3u);
  for (const auto& c : calls) {
    EXPECT_EQ(c.method, "POST");
    EXPECT_EQ(c.headers.Get("Accept"), "application/json");
    EXPECT_EQ(c.headers.Get("X-M4RQ7Z-API-Key"), kAPIKey);
    EXPECT_EQ(c.headers.Get("Content-Type"), "application/json");
    EXPECT_FALSE(c.headers.Has("Authorization"));
  }
  // Top-level job fields keep a fixed order rather than name order. job_name is "edge <batch> /
  // <item>", and submitted_by.host is the client's RelayID.
  EXPECT_EQ(calls[0].path, "/jobs");
  EXPECT_EQ(calls[0].body,
            R"({"tenant_id":"tenant-1","project_id":"proj-1","workload":"denoise","model":null,)"
            R"("arguments":{"end_frame":3,"nested":{"a":2.5,"b":1},"quality":"high",)"
            R"("start_frame":1},"submission_surface":"cli","job_name":"edge batch-1 / shot-010",)"
            R"("submitted_by":{"user":"agent-1","source":"tarnoval-edge-relay","host":"relay-7",)"
            R"("submission_surface":"cli"}})");
  EXPECT_EQ(calls[1].path, "/jobs/sj-1/upload-packages");
  // The package body names "<item_id>.zip" and gives the archive's byte count and hex SHA-256.
  EXPECT_EQ(calls[1].body, R"({"original_filename":"shot-010.zip","total_bytes":)" +
                               std::to_string(size) + R"(,"checksum_sha256":")" + digest + "\"}");

  // Parts of 64 KiB in grant order, the last one short, with nothing of
  // the client's own but the content type.
  auto puts = stand_->storage->Requests();
  ASSERT_EQ(puts.size(), 3u);
  for (size_t i = 0; i < puts.size(); ++i) {
    EXPECT_EQ(puts[i].part_number, static_cast<int64_t>(i + 1));
    // The last part gets what is left after two full parts. For a 140000-byte archive that would
    // be 140000 - 131072 = 8928 bytes.
    EXPECT_EQ(puts[i].content_length, i < 2 ? kPartSize : size - 2 * kPartSize);
    EXPECT_EQ(puts[i].headers.Get("Content-Type"), "application/octet-stream");
    EXPECT_FALSE(puts[i].headers.Has("X-M4RQ7Z-API-Key"));
    EXPECT_FALSE(puts[i].headers.Has("Authorization"));
    EXPECT_FALSE(puts[i].headers.Has("Accept"));
  }
  // The three stored parts, joined in order, must equal the archive byte for byte.
  EXPECT_EQ(stand_->storage->Assemble(puts[0].upload_id, 3), seq_.archive);

  // Complete names the upload and every part's ETag with its quotes.
  EXPECT_EQ(calls[2].path, "/jobs/sj-1/upload-packages/pkg-2/complete");
  // The expected complete body is built from what storage returned for each PUT, so each ETag is
  // checked exactly as sent, quotes included.
  Value parts = Value::array();
  for (const auto& p : puts) {
    parts.push_back(Value{{"part_number", p.part_number}, {"etag", p.etag}});
  }
  EXPECT_TRUE(puts[0].etag.starts_with("\""));
  EXPECT_EQ(calls[2].body, platform::json::Marshal(Value{{"upload_id", puts[0].upload_id},
                                                         {"parts", parts}}));

  // The ledger holds the job under its manifest ID, replaced in one step.
  Value ledger = {{"jobs", Value::object()}};
  // The ledger is an object "jobs" keyed by manifest ID, each value the job's JSON, written
  // indented.
  ledger["jobs"][m.manifest_id] = model::ToJSON(*job);
  EXPECT_EQ(testing_util::ReadAll(ledgerPath()), platform::json::MarshalIndent(ledger));
  EXPECT_EQ(modeOf(ledgerPath()), 0600u);
  EXPECT_EQ(modeOf(dir_.Join("state")), 0700u);
  // No .tmp file remains beside the ledger after a successful replace.
  EXPECT_FALSE(fs::exists(dir_.Join("state/saas-jobs.json.tmp")));
}

TEST_F(SaaSClientTest, ModelIsSentAndEveryManifestKeepsItsOwnEntry) {
  ASSERT_TRUE(submit());
  // A reuse mark that found its way into the file is not written back.
  Value held = *platform::json::Parse(testing_util::ReadAll(ledgerPath()));
  // A reuse mark is put into the stored entry to show that the next save writes the entry back
  // without it.
  held["jobs"][seq_.manifest.manifest_id]["idempotent_reused"] = true;
  dir_.Write("state/saas-jobs.json", platform::json::MarshalIndent(held));
  auto other = testing_util::MakeSequence(dir_, "root2", "shot-020", {1000}, 7);
  ASSERT_TRUE(other);
  // A non-empty model is sent as a string, where the first test's empty model went as null.
  other->manifest.model = "model-2";
  ASSERT_TRUE(other->manifest.Seal());
  auto job = submit(*stand_, other->manifest, dir_.Write("other.zip", other->archive));
  ASSERT_TRUE(job) << job.error().message();

  auto creates = stand_->api->Calls(Step::kCreateJob);
  ASSERT_EQ(creates.size(), 2u);
  EXPECT_EQ(creates[1].json["model"], "model-2");
  // loadLedger reads the file into a map keyed by manifest ID, so both manifests show up as
  // separate entries.
  auto ledger = stand_->client.loadLedger();
  ASSERT_TRUE(ledger);
  EXPECT_EQ(ledger->size(), 2u);
  EXPECT_EQ(ledger->at(other->manifest.manifest_id).job_id, job->job_id);
  EXPECT_EQ(ledger->at(seq_.manifest.manifest_id).job_id, "sj-1");
  EXPECT_FALSE(ledger->at(seq_.manifest.manifest_id).idempotent_reused);
}

// A second submission of the same manifest and package bytes returns the stored job with
// idempotent_reused set. It sends no request and does not write the ledger. The ledger is read
// from disk on each submission, so edits made between calls take effect.
TEST_F(SaaSClientTest, SameManifestIsAnsweredFromTheLedgerReadAfreshEachTime) {
  auto first = submit();
  ASSERT_TRUE(first) << first.error().message();
  const std::string ledgerText = testing_util::ReadAll(ledgerPath());
  // The modification time is kept as well as the text, so a rewrite with identical bytes would
  // still be caught.
  const auto written = fs::last_write_time(ledgerPath());
  const size_t calls = stand_->api->Calls().size();
  const size_t puts = stand_->storage->Requests().size();

  // Same bytes: the stored job, marked reused; nothing sent or written.
  auto again = submit();
  ASSERT_TRUE(again) << again.error().message();
  model::Job want = *first;
  want.idempotent_reused = true;
  EXPECT_EQ(model::ToJSON(*again), model::ToJSON(want));
  EXPECT_EQ(stand_->api->Calls().size(), calls);
  EXPECT_EQ(stand_->storage->Requests().size(), puts);
  EXPECT_EQ(testing_util::ReadAll(ledgerPath()), ledgerText);
  EXPECT_EQ(fs::last_write_time(ledgerPath()), written);

  // A ledger edited between submissions counts: other bytes on record for
  // this manifest refuse it before any request.
  Value edited = *platform::json::Parse(ledgerText);
  // 64 'a' characters differ from the recorded digest, so the same manifest is refused before any
  // request.
  edited["jobs"][seq_.manifest.manifest_id]["package_sha256"] = std::string(64, 'a');
  dir_.Write("state/saas-jobs.json", platform::json::MarshalIndent(edited));
  auto refused = submit();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "manifest \"" + seq_.manifest.manifest_id +
                                           "\" already maps to different package bytes");
  // The digest is compared exactly: the same digest in capitals is another.
  std::string upper = first->package_sha256;
  // Upper-casing the real digest still fails: the stored digest must match byte for byte.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  edited["jobs"][seq_.manifest.manifest_id]["package_sha256"] = upper;
  dir_.Write("state/saas-jobs.json", platform::json::MarshalIndent(edited));
  EXPECT_FALSE(submit());
  EXPECT_EQ(stand_->api->Calls().size(), calls);

  // Without its entry the manifest is submitted anew.
  dir_.Write("state/saas-jobs.json", R"({"jobs": null})");
  auto fresh = submit();
  ASSERT_TRUE(fresh) << fresh.error().message();
  EXPECT_FALSE(fresh->idempotent_reused);
  EXPECT_NE(fresh->job_id, first->job_id);
}

// Invalid JSON, a top-level array, "jobs" as an array and a numeric job_id all fail with a "json:
// " message before the API is called.
TEST_F(SaaSClientTest, LedgerThatCannotBeReadOrWritten) {
  // Unreadable ledgers stop every submission before any request.
  for (const char* text : {"{", "[]", R"({"jobs": []})", R"({"jobs": {"m": {"job_id": 7}}})"}) {
    SCOPED_TRACE(text);
    dir_.Write("state/saas-jobs.json", text);
    auto job = submit();
    ASSERT_FALSE(job);
    EXPECT_TRUE(job.error().message().starts_with("json: ")) << job.error().message();
    EXPECT_TRUE(stand_->api->Calls().empty());
  }

  // A ledger that cannot be replaced fails the submission after the job
  // was completed in the API, and leaves the old ledger as it was.
  dir_.Write("state/saas-jobs.json", "{}");
  // A directory at the temporary path stops the ledger replace. By then the upload was completed
  // in the API (one complete call), and the "{}" ledger is left unchanged.
  fs::create_directories(dir_.Join("state/saas-jobs.json.tmp"));
  auto job = submit();
  ASSERT_FALSE(job);
  EXPECT_TRUE(job.error().message().starts_with("persist SaaS idempotency ledger: "))
      << job.error().message();
  EXPECT_EQ(stand_->api->Calls(Step::kComplete).size(), 1u);
  EXPECT_EQ(testing_util::ReadAll(ledgerPath()), "{}");
}

// The seal, then the archive against the manifest, then the package file's existence are all
// checked before any request, and no ledger is created.
TEST_F(SaaSClientTest, PackageIsVerifiedBeforeAnyRequest) {
  model::SequenceManifest renamed = seq_.manifest;
  renamed.item_id = "shot-999";  // no longer what the seal says
  auto sealBroken = submit(*stand_, renamed, package_);
  ASSERT_FALSE(sealBroken);
  EXPECT_EQ(sealBroken.error().message(), "manifest identity mismatch");

  // A payload that is not this manifest's fails with the archive check's
  // own message, unchanged.
  auto shorter = testing_util::MakeSequence(dir_, "root3", "shot-010", {60000, 50000});
  ASSERT_TRUE(shorter);
  auto wrong = submit(*stand_, shorter->manifest, package_);
  ASSERT_FALSE(wrong);
  auto expected = transfer::VerifyArchive(package_, shorter->manifest);
  ASSERT_FALSE(expected);
  EXPECT_EQ(wrong.error().message(), expected.error().message());

  auto missing = submit(*stand_, seq_.manifest, dir_.Join("nowhere.zip"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(platform::ErrorKind::kNotFound));

  EXPECT_TRUE(stand_->api->Calls().empty());
  EXPECT_FALSE(fs::exists(ledgerPath()));
}

// The grant's part list, for edits.
Value& grantParts(Value& grant) { return grant["fields"]["parts"]; }

// Fresh stands number their records from 1: job "sj-1", package "pkg-2",
// storage upload "upload-3".
constexpr char kUpload[] = "upload-3";

// Each case gets a fresh Stand and its own state directory, so IDs restart at 1 and kUpload names
// that case's upload. After the arrangement, the case checks the message, how many storage PUTs
// and API calls were made before the failure, and that no ledger was written.
TEST_F(SaaSClientTest, FailuresAreReportedInTheirOwnWordsAndRecordNothing) {
  // Connections to this port are refused; it serves as the unreachable address for the API and for
  // storage.
  testing_util::LoopbackSocket refusing(testing_util::LoopbackSocket::Mode::kRefuse);
  const std::string closed = "127.0.0.1:" + std::to_string(refusing.port());
  struct Case {
    std::string name;
    std::function<void(Stand&)> arrange;
    std::string message;  // exact, or the start when prefix
    bool prefix = false;
    size_t puts = 0;      // storage requests made
    size_t calls = 0;     // API requests made
  };
  // The message quotes the grant's method. When the package answer has no grant, the method is "".
  const std::string unsupported = "SaaS returned unsupported upload grant ";
  std::vector<Case> cases = {
      {"create job refused",
       [](Stand& s) {
         // Surrounding whitespace is trimmed from the body in the message, and the status text
         // follows the code.
         s.api->Script(Step::kCreateJob, {{401, " \r\n{\"error\":\"bad key\"}\n\t"}});
       },
       "create SaaS job: POST /jobs returned 401 Unauthorized: {\"error\":\"bad key\"}", false, 0,
       1},
      {"wrong API key", [](Stand& s) { s.client.APIKey = "other"; },
       "create SaaS job: POST /jobs returned 401 Unauthorized: {\"error\":\"invalid API key\"}",
       false, 0, 1},
      // A redirect is an answer: the key never goes where it points.
      {"create job redirected",
       [](Stand& s) { s.api->Script(Step::kCreateJob, {{307, "", s.api->url("/jobs")}}); },
       "create SaaS job: POST /jobs returned 307 Temporary Redirect: ", false, 0, 1},
      {"API unreachable", [&](Stand& s) { s.client.BaseURL = "http://" + closed; },
       "create SaaS job: Post \"http://" + closed + "/jobs\": ", true, 0, 0},
      {"job answer without job_id",
       [](Stand& s) { s.api->Script(Step::kCreateJob, {{201, R"({"job":{"state":"created"}})"}}); },
       "create SaaS job returned no job_id", false, 0, 1},
      {"empty job_id",
       [](Stand& s) { s.api->Script(Step::kCreateJob, {{201, R"({"job":{"job_id":""}})"}}); },
       "create SaaS job returned no job_id", false, 0, 1},
      {"empty job answer", [](Stand& s) { s.api->Script(Step::kCreateJob, {{201, ""}}); },
       "create SaaS job returned no job_id", false, 0, 1},
      {"job answer not JSON", [](Stand& s) { s.api->Script(Step::kCreateJob, {{201, "<html>"}}); },
       "create SaaS job: json: ", true, 0, 1},
      {"job_id not a string",
       [](Stand& s) { s.api->Script(Step::kCreateJob, {{201, R"({"job":{"job_id":5}})"}}); },
       "create SaaS job: json: cannot unmarshal number", true, 0, 1},
      // IDs go into paths escaped: one that would climb or add segments
      // stays one segment of the job's own path.
      {"job_id that climbs the path",
       [](Stand& s) {
         // The raw ID appears in the message, while the path carries it escaped as a single
         // segment: "../x?y\r\n" becomes "..%2Fx%3Fy%0D%0A". Only the create call is counted by
         // the API here.
         s.api->Script(Step::kCreateJob, {{201, R"({"job":{"job_id":"../x?y\r\n"}})"}});
       },
       "create SaaS upload package for ../x?y\r\n: POST /jobs/..%2Fx%3Fy%0D%0A/upload-packages "
       "returned 301", true, 0, 1},
      {"package refused",
       [](Stand& s) { s.api->Script(Step::kCreatePackage, {{500, "boom\n"}}); },
       "create SaaS upload package for sj-1: POST /jobs/sj-1/upload-packages returned 500 "
       "Internal Server Error: boom",
       false, 0, 2},
      {"no parts",
       [](Stand& s) { s.api->EditGrants([](Value& g) { grantParts(g) = Value::array(); }); },
       unsupported + "\"presigned_multipart_put\"", false, 0, 2},
      {"no upload_id",
       [](Stand& s) { s.api->EditGrants([](Value& g) { g["fields"]["upload_id"] = ""; }); },
       unsupported + "\"presigned_multipart_put\"", false, 0, 2},
      {"zero part size",
       [](Stand& s) { s.api->EditGrants([](Value& g) { g["fields"]["part_size_bytes"] = 0; }); },
       unsupported + "\"presigned_multipart_put\"", false, 0, 2},
      {"no grant",
       [](Stand& s) {
         // A 201 whose package has no upload grant fails before any PUT.
         s.api->Script(Step::kCreatePackage, {{201, R"({"upload_package":{"package_id":"p"}})"}});
       },
       unsupported + "\"\"", false, 0, 2},
      {"part refused", [](Stand& s) { s.storage->Script(kUpload, 1, {testing_util::Answer(403)}); },
       "upload SaaS part 1 returned 403 Forbidden", false, 1, 2},
      {"part without ETag",
       [](Stand& s) { s.storage->Script(kUpload, 2, {testing_util::Answer(200)}); },
       "upload SaaS part 2 returned no ETag", false, 2, 2},
      {"part redirected",
       [](Stand& s) {
         // The 307 points back at the same part URL. The count stays at one PUT, so the redirect
         // is not followed.
         s.storage->Script(kUpload, 1, {testing_util::Answer(307, s.storage->PartURL(kUpload, 1))});
       },
       "upload SaaS part 1 returned 307 Temporary Redirect", false, 1, 2},
      {"storage unreachable",
       [&](Stand& s) {
         // The first part's URL points at the refusing port, so no PUT reaches storage.
         s.api->EditGrants([&](Value& g) { grantParts(g)[0]["url"] = "https://" + closed + "/p"; });
       },
       "upload SaaS part 1: Put \"https://" + closed + "/p\": ", true, 0, 2},
      // The excess part is found when its turn comes, after the others.
      {"excess part",
       [](Stand& s) {
         // A fourth part is added after the three real ones. Parts 1 to 3 are uploaded (three
         // PUTs) before part 4 is found to lie past the package's end.
         s.api->EditGrants([&s](Value& g) {
           grantParts(g).push_back(
               Value{{"part_number", 4}, {"url", s.storage->PartURL(kUpload, 4)}});
         });
       },
       "upload grant contains excess part 4", false, 3, 2},
      {"part far beyond the package",
       [](Stand& s) {
         // 2^62 is first in the list, so it is refused before any upload. This contrasts with the
         // excess part appended last.
         s.api->EditGrants([](Value& g) { grantParts(g)[0]["part_number"] = int64_t{1} << 62; });
       },
       "upload grant contains excess part 4611686018427387904", false, 0, 2},
      {"part zero",
       [](Stand& s) { s.api->EditGrants([](Value& g) { grantParts(g)[0]["part_number"] = 0; }); },
       "upload grant contains invalid part 0", false, 0, 2},
      {"complete refused",
       [](Stand& s) { s.api->Script(Step::kComplete, {{409, "{\"error\":\"conflict\"}"}}); },
       "complete SaaS upload for sj-1: POST /jobs/sj-1/upload-packages/pkg-2/complete returned "
       "409 Conflict: {\"error\":\"conflict\"}",
       false, 3, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A separate state directory per case makes the ledger check at the end of the loop specific
    // to that case.
    Stand stand(certs_, dir_.Join("state-" + c.name));
    c.arrange(stand);
    auto job = submit(stand, seq_.manifest, package_);
    ASSERT_FALSE(job);
    if (c.prefix) {
      EXPECT_TRUE(job.error().message().starts_with(c.message)) << job.error().message();
    } else {
      EXPECT_EQ(job.error().message(), c.message);
    }
    EXPECT_EQ(stand.storage->Requests().size(), c.puts);
    EXPECT_EQ(stand.api->Calls().size(), c.calls);
    EXPECT_FALSE(fs::exists(dir_.Join("state-" + c.name + "/saas-jobs.json")));
  }
}

// A grant with any method is accepted as long as its fields hold. The reversed list makes the PUTs
// and the complete body both run 3, 2, 1.
TEST_F(SaaSClientTest, AnyGrantMethodIsUsedAndPartsGoInTheOrderListed) {
  stand_->api->EditGrants([](Value& g) {
    g["method"] = "anything";
    Value reversed = Value::array();
    for (auto it = grantParts(g).rbegin(); it != grantParts(g).rend(); ++it) {
      reversed.push_back(*it);
    }
    grantParts(g) = reversed;
  });
  auto job = submit();
  ASSERT_TRUE(job) << job.error().message();
  auto puts = stand_->storage->Requests();
  ASSERT_EQ(puts.size(), 3u);
  EXPECT_EQ(puts[0].part_number, 3);
  EXPECT_EQ(puts[2].part_number, 1);
  auto complete = stand_->api->Calls(Step::kComplete);
  ASSERT_EQ(complete.size(), 1u);
  EXPECT_EQ(complete[0].json["parts"][0]["part_number"], 3);
  EXPECT_EQ(complete[0].json["parts"][2]["part_number"], 1);
}

// Part 1 of the first submission is held in storage while a second submission starts. The second
// sends nothing until the first finishes. Afterwards the API sees two full create/package/complete
// runs in turn, and the ledger holds both jobs.
TEST_F(SaaSClientTest, SubmissionsRunOneAfterAnother) {
  auto other = testing_util::MakeSequence(dir_, "root2", "shot-020", {1000}, 7);
  ASSERT_TRUE(other);
  const std::string otherPackage = dir_.Write("other.zip", other->archive);
  stand_->storage->Script(kUpload, 1, {testing_util::Held()});

  auto first = std::async(std::launch::async, [&] { return submit(); });
  // Waiting for the hold ensures the first submission has sent its two API calls and reached its
  // PUT before the second starts.
  ASSERT_TRUE(stand_->storage->WaitHeld(kUpload, 1, 20s));
  auto second = std::async(std::launch::async,
                           [&] { return submit(*stand_, other->manifest, otherPackage); });
  // While the first submission's part is held, the second sends nothing.
  EXPECT_EQ(second.wait_for(300ms), std::future_status::timeout);
  // Still only the first submission's two calls: the second has not even created its job.
  EXPECT_EQ(stand_->api->Calls().size(), 2u);
  stand_->storage->Release(kUpload, 1);
  ASSERT_EQ(first.wait_for(20s), std::future_status::ready);
  ASSERT_EQ(second.wait_for(20s), std::future_status::ready);
  ASSERT_TRUE(first.get());
  ASSERT_TRUE(second.get());

  std::vector<Step> steps;
  for (const auto& c : stand_->api->Calls()) steps.push_back(c.step);
  EXPECT_EQ(steps, (std::vector<Step>{Step::kCreateJob, Step::kCreatePackage, Step::kComplete,
                                      Step::kCreateJob, Step::kCreatePackage, Step::kComplete}));
  auto ledger = stand_->client.loadLedger();
  ASSERT_TRUE(ledger);
  EXPECT_EQ(ledger->size(), 2u);
}

}  // namespace
}  // namespace saas
