// saas verify, and relay serve in SaaS mode, through the built program
// against the SaaS API and storage stand-ins on loopback ports the system
// picks: an installation proof from `agent submit` to `saas verify`.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "model/records.h"
#include "platform/base/crypto.h"
#include "platform/http/client.h"
#include "platform/json/json.h"
#include "testing/certs.h"
#include "testing/fake_saas.h"
#include "testing/fake_storage.h"
#include "testing/testing.h"

namespace {

namespace fs = std::filesystem;
using platform::json::Value;
using Step = testing_util::FakeSaaS::Step;
using testing_util::CommandResult;
using testing_util::RunProgram;

// This key is written to the key files and given to api_ as the key it accepts. The verify test
// checks it arrives in the request header.
constexpr char kAPIKey[] = "customer-key-1";

// --- saas verify ------------------------------------------------------------

struct ResultItem {
  // An empty jobID writes an item whose job has no ID. reused sets idempotent_reused, and failed
  // writes a failed item with no job at all.
  std::string item;
  std::string jobID;
  bool reused = false;
  bool failed = false;
};

class SaaSVerifyTest : public ::testing::Test {
 protected:
  // The API starts with two jobs. sj-1 is in state uploaded with one uploaded package. sj-2 is
  // processing, and its first package is uploaded.
  void SetUp() override {
    auto certs = testing_util::MakeTestCertificates(dir_);
    ASSERT_TRUE(certs) << certs.error().message();
    auto storage = testing_util::FakeStorage::Start(*certs);
    ASSERT_TRUE(storage) << storage.error().message();
    storage_ = std::move(*storage);
    // api_ holds storage_ by reference. It is declared after storage_, so it is destroyed first.
    api_ = std::make_unique<testing_util::FakeSaaS>(*storage_, kAPIKey);
    api_->AddJob("sj-1", "uploaded", {"uploaded"});
    api_->AddJob("sj-2", "processing", {"uploaded", "failed"});
    // The key file ends in a newline, yet the header must equal kAPIKey exactly, so the command
    // trims what it reads.
    keyFile_ = dir_.Write("api.key", std::string(kAPIKey) + "\n");
    writeResult("initial.json", {{"shot-010", "sj-1"}, {"shot-020", "sj-2"}});
    // Only examined locally: its job IDs are never asked for.
    writeResult("retry.json", {{"shot-010", "sj-8", true}, {"shot-020", "sj-9", true}});
  }

  // Every item shares batch_id "batch-1". A failed item gets state failed and error "boom". Any
  // other item gets state job_created and a job in state uploaded.
  void writeResult(const std::string& name, const std::vector<ResultItem>& items) {
    model::BatchResult r;
    r.batch_id = "batch-1";
    for (const auto& i : items) {
      model::ItemResult ir;
      ir.item_id = i.item;
      if (i.failed) {
        ir.state = "failed";
        ir.error = "boom";
      } else {
        ir.state = "job_created";
        ir.job.emplace();
        ir.job->job_id = i.jobID;
        ir.job->item_id = i.item;
        ir.job->state = "uploaded";
        ir.job->idempotent_reused = i.reused;
      }
      r.items.push_back(std::move(ir));
    }
    dir_.Write(name, platform::json::MarshalIndent(model::ToJSON(r)) + "\n");
  }

  // The URL ends in "//", while the requests go to "/jobs/sj-1", so trailing slashes are stripped.
  // Index 5 holds the key-file path, and the last element is the expected-jobs count.
  std::vector<std::string> options(const std::string& expected = "2") const {
    return {"saas", "verify", "--url", api_->url("//"), "--api-key-file", keyFile_,
            "--initial-result", dir_.Join("initial.json"), "--retry-result",
            dir_.Join("retry.json"), "--expected-jobs", expected};
  }
  CommandResult verify(const std::string& expected = "2") {
    return RunProgram(options(expected));
  }

  testing_util::TempDir dir_;
  std::unique_ptr<testing_util::FakeStorage> storage_;
  std::unique_ptr<testing_util::FakeSaaS> api_;
  std::string keyFile_;
};

// Only the initial result's jobs are fetched, one GET each, in item order. retry.json's sj-8 and
// sj-9 are never asked for.
TEST_F(SaaSVerifyTest, ChecksBothResultsThenAsksForEachInitialJob) {
  CommandResult r = verify();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "verified live SaaS job sj-1 state=uploaded package=uploaded\n"
            "verified live SaaS job sj-2 state=processing package=uploaded\n");
  auto calls = api_->Calls();
  ASSERT_EQ(calls.size(), 2u);
  for (size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].method, "GET");
    EXPECT_EQ(calls[i].path, "/jobs/sj-" + std::to_string(i + 1));
    EXPECT_EQ(calls[i].headers.Get("Accept"), "application/json");
    EXPECT_EQ(calls[i].headers.Get("X-M4RQ7Z-API-Key"), kAPIKey);
  }
}

TEST_F(SaaSVerifyTest, OptionsAreRequiredBeforeAnythingIsRead) {
  const std::string required =
      "tarnoval-edge: --url, --api-key-file, both result files, and positive --expected-jobs "
      "are required\n";
  // Removes an option together with the value that follows it.
  auto without = [&](const std::string& option) {
    std::vector<std::string> args = options();
    auto at = std::find(args.begin(), args.end(), option);
    args.erase(at, at + 2);
    return args;
  };
  auto missingKey = options();
  // A missing key file combined with a zero count still yields the options message. This shows the
  // count is checked before the key file is opened.
  missingKey[5] = dir_.Join("nowhere.key");
  missingKey.back() = "0";
  for (const auto& args : {without("--url"), without("--api-key-file"),
                           without("--initial-result"), without("--retry-result"),
                           without("--expected-jobs"), missingKey, options("-3")}) {
    CommandResult r = RunProgram(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, required);
  }
  // No case reaches the API.
  EXPECT_TRUE(api_->Calls().empty());
}

TEST_F(SaaSVerifyTest, FailedChecks) {
  using Script = std::vector<testing_util::FakeSaaS::Answer>;
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string message;
    // The duplicate case prints sj-1's line first: items are checked one by one, and the repeat is
    // found at the second item.
    std::string out = "";  // lines printed before the failure
  };
  const std::string firstLine = "verified live SaaS job sj-1 state=uploaded package=uploaded\n";
  std::vector<Case> cases = {
      {"key file missing", [&] { fs::remove(keyFile_); },
       "open " + dir_.Join("api.key") + ": no such file or directory"},
      // Reading and decoding failures come back unchanged.
      {"retry result unreadable", [&] { dir_.Write("retry.json", "{"); },
       platform::json::Parse("{").error().message()},
      {"initial count", [&] { writeResult("initial.json", {{"shot-010", "sj-1"}}); },
       "initial result: expected 2 items, got 1"},
      {"initial reused",
       [&] { writeResult("initial.json", {{"shot-010", "sj-1"}, {"shot-020", "sj-2", true}}); },
       "initial result: item \"shot-020\" idempotency reused=true, want false"},
      {"retry failed item",
       [&] {
         // shot-020 is written as a failed item, so the retry result has no job for it.
         writeResult("retry.json", {{"shot-010", "sj-1", true}, {"shot-020", "", true, true}});
       },
       "retry result: item \"shot-020\" was not created"},
      {"duplicate job ID",
       [&] { writeResult("initial.json", {{"shot-010", "sj-1"}, {"shot-020", "sj-1"}}); },
       "initial result has duplicate or empty live Job ID", firstLine},
      {"empty job ID",
       [&] { writeResult("initial.json", {{"shot-010", ""}, {"shot-020", "sj-2"}}); },
       "initial result has duplicate or empty live Job ID"},
      {"unknown job",
       [&] { writeResult("initial.json", {{"shot-010", "sj-1"}, {"shot-020", "sj-7"}}); },
       "GET live job sj-7 returned 404 Not Found: {\"error\":\"job not found\"}", firstLine},
      {"body shown as read", [&] { api_->Script(Step::kGetJob, {{503, " busy \n"}}); },
       "GET live job sj-1 returned 503 Service Unavailable:  busy \n"},
      // A redirect is an answer: the key never goes where it points.
      {"redirect", [&] { api_->Script(Step::kGetJob, {{302, "", api_->url("/jobs/sj-1")}}); },
       "GET live job sj-1 returned 302 Found: "},
      {"other success status", [&] { api_->Script(Step::kGetJob, {{203, "{}"}}); },
       "GET live job sj-1 returned 203 Non-Authoritative Information: {}"},
      {"first package not uploaded",
       [&] { api_->AddJob("sj-1", "uploaded", {"failed", "uploaded"}); },
       "live job sj-1 does not have an uploaded source package"},
      {"no package", [&] { api_->AddJob("sj-1", "created", {}); },
       "live job sj-1 does not have an uploaded source package"},
      {"other job answered",
       [&] {
         // The answer describes sj-2 while sj-1 was requested, and this is reported the same way
         // as a job with no uploaded package.
         api_->Script(Step::kGetJob, {{200, R"({"job":{"job_id":"sj-2","state":"uploaded"},)"
                                            R"("upload_packages":[{"state":"uploaded"}]})"}});
       },
       "live job sj-1 does not have an uploaded source package"},
      {"answer not JSON", [&] { api_->Script(Step::kGetJob, Script{{200, "<html>"}}); },
       platform::json::Parse("<html>").error().message()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp runs again so each case starts from the same files and a freshly built API and
    // storage, overwriting files in the same dir_.
    SetUp();
    // Each arrange changes exactly one thing after the reset.
    c.arrange();
    CommandResult r = verify();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "tarnoval-edge: " + c.message + "\n");
  }
}

// --- relay serve in SaaS mode ------------------------------------------------

// Frames in a granted folder, tokens, a two-item draft, the SaaS API and
// storage stand-ins, and a Relay in SaaS mode in front of them.
class SaaSInstallProof : public ::testing::Test {
 protected:
  void SetUp() override {
    // Twelve frames, f_0001 to f_0012, of distinct sizes, under the folder granted as "shots".
    for (int frame = 1; frame <= 12; ++frame) {
      char name[64];
      std::snprintf(name, sizeof name, "granted/shots/f_%04d.exr", frame);
      dir_.Write(name, testing_util::RandomBytes(20000 + frame, frame));
    }
    // shot-010 covers frames 1 to 8 and shot-020 frames 9 to 12, both read through the root ID
    // "shots".
    dir_.Write("batch.json", R"({"batch_id": "batch-saas", "project_id": "project-1",
      "workload": "comp-render", "model": "m-1", "arguments": {"quality": "high"},
      "items": [
        {"item_id": "shot-010", "root_id": "shots", "pattern": "f_%04d.exr", "start": 1, "end": 8},
        {"item_id": "shot-020", "root_id": "shots", "pattern": "f_%04d.exr", "start": 9,
         "end": 12}]})");
    // The same token file is the relay's --agent-token-file and submit's --token-file.
    dir_.Write("agent.token", platform::RandomHex(32) + "\n");
    dir_.Write("api.key", std::string(kAPIKey) + "\n");

    auto certs = testing_util::MakeTestCertificates(dir_);
    ASSERT_TRUE(certs) << certs.error().message();
    auto storage = testing_util::FakeStorage::Start(*certs);
    ASSERT_TRUE(storage) << storage.error().message();
    storage_ = std::move(*storage);
    api_ = std::make_unique<testing_util::FakeSaaS>(*storage_, kAPIKey);
    // 64 << 10 is 65536 bytes.
    api_->SetPartSize(64 << 10);  // several parts per package

    // The relay token file does not exist: SaaS mode never reads it.
    testing_util::ChildOptions options;
    // The relay's stderr goes to a file so setup and test failures can show it.
    options.err = testing_util::Stream::File(dir_.Join("relay.err"));
    // SSL_CERT_FILE makes the relay trust the test certificates that the storage server uses.
    options.env = {{"SSL_CERT_FILE", certs->ca_file}};
    // Port 0 lets the system pick a free port. The upstream URL again ends in "//".
    relay_.emplace(testing_util::StartProgram(
        {"relay", "serve", "--listen", "127.0.0.1:0", "--upstream-mode", "saas", "--upstream",
         api_->url("//"), "--agent-token-file", dir_.Join("agent.token"), "--relay-token-file",
         dir_.Join("missing.token"), "--saas-api-key-file", dir_.Join("api.key"), "--tenant-id",
         "tenant-1", "--relay-id", "relay-saas", "--spool", dir_.Join("spool"), "--state-dir",
         dir_.Join("state"), "--evidence", dir_.Join("evidence/relay.jsonl"),
         "--ignore-environment-proxy"},
        options));
    // A zero port means the relay never began listening.
    int port = relay_->ListeningPort();
    ASSERT_NE(port, 0) << testing_util::ReadAll(dir_.Join("relay.err"));
    relayURL_ = "http://127.0.0.1:" + std::to_string(port);
  }

  // Every run uses the same batch, token and agent ID; only the result file differs.
  CommandResult submit(const std::string& result) {
    return RunProgram({"agent", "submit", "--batch", dir_.Join("batch.json"), "--relay-url",
                       relayURL_, "--token-file", dir_.Join("agent.token"), "--agent-id",
                       "agent-1", "--evidence-dir", dir_.Join("evidence/agent"), "--result",
                       resultPath(result), "--ignore-environment-proxy", "--root",
                       "shots=" + dir_.Join("granted/shots")});
  }

  std::string resultPath(const std::string& name) const {
    return dir_.Join("results/" + name + ".json");
  }

  testing_util::TempDir dir_;
  std::unique_ptr<testing_util::FakeStorage> storage_;
  std::unique_ptr<testing_util::FakeSaaS> api_;
  std::optional<testing_util::ChildProcess> relay_;
  std::string relayURL_;
};

TEST_F(SaaSInstallProof, SecondRunIsAnsweredFromTheLedgerAndSaaSVerifyAgrees) {
  CommandResult initial = submit("initial");
  ASSERT_EQ(initial.status, 0) << initial.err << testing_util::ReadAll(dir_.Join("relay.err"));
  CommandResult retry = submit("retry");
  ASSERT_EQ(retry.status, 0) << retry.err;

  // One SaaS job per item, made by the first run only, on the API base
  // given with trailing slashes.
  auto creates = api_->Calls(Step::kCreateJob);
  // Exactly two creates after two runs: the retry is answered from the relay's ledger without
  // reaching the API.
  ASSERT_EQ(creates.size(), 2u);
  EXPECT_EQ(creates[0].path, "/jobs");
  EXPECT_EQ(creates[0].json["tenant_id"], "tenant-1");
  EXPECT_EQ(creates[0].json["model"], "m-1");
  // Job arguments are the batch arguments plus the item's frame range. For shot-010 that is
  // start_frame 1 and end_frame 8.
  EXPECT_EQ(creates[0].json["arguments"],
            (Value{{"end_frame", 8}, {"quality", "high"}, {"start_frame", 1}}));
  EXPECT_EQ(creates[0].json["submitted_by"],
            (Value{{"user", "agent-1"}, {"source", "tarnoval-edge-relay"}, {"host", "relay-saas"},
                   {"submission_surface", "cli"}}));
  EXPECT_EQ(api_->Calls(Step::kComplete).size(), 2u);
  // More than two storage requests show that the packages went up in several parts.
  EXPECT_GT(storage_->Requests().size(), 2u);

  auto first = platform::json::Parse(testing_util::ReadAll(resultPath("initial")));
  auto second = platform::json::Parse(testing_util::ReadAll(resultPath("retry")));
  ASSERT_TRUE(first && second);
  // The relay keeps its ledger in its --state-dir, one entry per job keyed by manifest_id.
  auto ledger = platform::json::Parse(testing_util::ReadAll(dir_.Join("state/saas-jobs.json")));
  ASSERT_TRUE(ledger);
  ASSERT_EQ((*ledger)["jobs"].size(), 2u);
  EXPECT_NE((*first)["items"][0]["job"]["job_id"], (*first)["items"][1]["job"]["job_id"]);
  for (size_t i = 0; i < 2; ++i) {
    const Value& a = (*first)["items"][i]["job"];
    const Value& b = (*second)["items"][i]["job"];
    EXPECT_TRUE(a["job_id"].get<std::string>().starts_with("sj-")) << a;  // the API's own ID
    EXPECT_EQ(a["state"], "uploaded");
    // A first-run job carries no idempotent_reused member. The retry's copy has it set to true and
    // keeps the same job ID.
    EXPECT_FALSE(a.contains("idempotent_reused"));
    EXPECT_EQ(b.value("idempotent_reused", false), true);
    EXPECT_EQ(b["job_id"], a["job_id"]);
    // The ledger entry under the job's manifest_id must equal the first run's job object exactly.
    EXPECT_EQ((*ledger)["jobs"][a["manifest_id"].get<std::string>()], a);
  }

  // The Relay's evidence: spooled, then uploaded; a hit the second time.
  std::vector<std::string> events;
  std::string text = testing_util::ReadAll(dir_.Join("evidence/relay.jsonl"));
  // Each line of the evidence file is one JSON event, recorded by name with " hit" added when
  // idempotent_hit is true.
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    auto e = platform::json::Parse(text.substr(start, end - start));
    ASSERT_TRUE(e) << text;
    events.push_back((*e)["event"].get<std::string>() +
                     ((*e).value("idempotent_hit", false) ? " hit" : ""));
    start = end + 1;
  }
  // Each item is spooled and then uploaded; the second run repeats the pair with the upload marked
  // as a hit.
  EXPECT_EQ(events, (std::vector<std::string>{"spooled", "saas_job_uploaded", "spooled",
                                              "saas_job_uploaded", "spooled",
                                              "saas_job_uploaded hit", "spooled",
                                              "saas_job_uploaded hit"}));
  // The spool is empty once every upload has finished.
  EXPECT_TRUE(fs::is_empty(dir_.Join("spool")));

  // This time the URL has no trailing slashes, and the expected lines use the job IDs from the
  // first run.
  CommandResult verified =
      RunProgram({"saas", "verify", "--url", api_->url(), "--api-key-file", dir_.Join("api.key"),
                  "--initial-result", resultPath("initial"), "--retry-result",
                  resultPath("retry"), "--expected-jobs", "2"});
  EXPECT_EQ(verified.status, 0) << verified.err;
  std::string lines;
  for (size_t i = 0; i < 2; ++i) {
    lines += "verified live SaaS job " + (*first)["items"][i]["job"]["job_id"].get<std::string>() +
             " state=uploaded package=uploaded\n";
  }
  EXPECT_EQ(verified.out, lines);

  // Stop returns the relay's exit status, which must be 0.
  EXPECT_EQ(relay_->Stop(), 0) << testing_util::ReadAll(dir_.Join("relay.err"));
}

}  // namespace
