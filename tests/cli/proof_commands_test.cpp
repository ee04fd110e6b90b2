// proof serve, proof verify and probe through the built program, against
// servers started by the test on loopback ports the system picks.
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "model/records.h"
#include "platform/http/client.h"
#include "platform/http/server.h"
#include "platform/json/json.h"
#include "proof/server.h"
#include "testing/local_server.h"
#include "testing/net.h"
#include "testing/testing.h"

namespace {

namespace fs = std::filesystem;
using platform::json::Value;
using testing_util::CommandResult;
using testing_util::LocalServer;
using testing_util::RunProgram;

// --- proof verify -----------------------------------------------------------

model::Job job(const std::string& item, bool reused = false,
              const std::string& batch = "batch-1") {
  // The job_id is derived from batch and item through StableJobID, the same call used both for
  // jobs.json and for the jobs inside result files. The `reused` flag becomes idempotent_reused,
  // which the verify command compares per result file: false for the initial result and true for
  // the retry.
  model::Job j;
  j.job_id = model::StableJobID(batch, item);
  j.batch_id = batch;
  j.item_id = item;
  j.state = "queued";
  j.idempotent_reused = reused;
  return j;
}

class ProofVerifyTest : public ::testing::Test {
 protected:
  // Builds a fixture that passes every check: two stored jobs, an initial result with
  // reused=false, a retry result with reused=true, an empty spool, and three files in the object
  // folder. Only the two .zip files count as packages; with notes.txt present the count is still
  // 2, which is what VerifiesJobsResultsObjectsAndSpool expects. FailedChecks calls this again for
  // each case to rebuild the passing state.
  void SetUp() override {
    proof_.RelayToken = "relay";
    proof_.DataDir = dir_.Join("data");
    dir_.MakeDir("data/objects");
    dir_.MakeDir("spool");
    // The verify command reads the job list over HTTP from this loopback server, which serves
    // proof_.Handler() with the data folder set just above.
    server_ = std::make_unique<LocalServer>(proof_.Handler());
    storeJobs({job("shot-010"), job("shot-020")});
    writeResult("initial.json", {{"shot-010", false}, {"shot-020", false}});
    writeResult("retry.json", {{"shot-010", true}, {"shot-020", true}});
    dir_.Write("data/objects/a.zip", "");
    dir_.Write("data/objects/b.zip", "");
    dir_.Write("data/objects/notes.txt", "");
  }

  // Writes jobs.json directly in the layout {"jobs": {job_id: job}}. Because entries are keyed by
  // job_id, two jobs with the same id would collapse into one entry. This is why the shared-item
  // case uses a second batch: the three entries survive, and the command sees 3 jobs that share an
  // item.
  void storeJobs(const std::vector<model::Job>& jobs) {
    Value state = Value::object();
    state["jobs"] = Value::object();
    for (const auto& j : jobs) state["jobs"][j.job_id] = model::ToJSON(j);
    dir_.Write("data/jobs.json", platform::json::MarshalIndent(state));
  }
  // Each listed item becomes "job_created" with a job whose reused flag is given, except
  // `failedItem`. That item becomes "failed" with error "boom" and no job, which the retry case
  // reports as "was not created".
  void writeResult(const std::string& name, const std::vector<std::pair<std::string, bool>>& items,
                   const std::string& failedItem = "") {
    model::BatchResult r;
    r.batch_id = "batch-1";
    for (const auto& [item, reused] : items) {
      model::ItemResult ir;
      ir.item_id = item;
      if (item == failedItem) {
        ir.state = "failed";
        ir.error = "boom";
      } else {
        ir.state = "job_created";
        ir.job = job(item, reused);
      }
      r.items.push_back(ir);
    }
    dir_.Write(name, platform::json::MarshalIndent(model::ToJSON(r)) + "\n");
  }

  // Runs `proof verify` against the fixture server and appends `extra` after the fixed options.
  // The expected job count defaults to "2", matching the two jobs that SetUp stores.
  CommandResult verify(std::vector<std::string> extra = {}, const std::string& expected = "2") {
    std::vector<std::string> args = {"proof", "verify", "--url", server_->url("//"),
                                     "--expected-jobs", expected};
    args.insert(args.end(), extra.begin(), extra.end());
    return RunProgram(args);
  }
  // Every optional check input: both result files, the object folder and the spool folder. Without
  // these the command checks only the job list and the count.
  std::vector<std::string> all() const {
    return {"--initial-result", dir_.Join("initial.json"), "--retry-result",
            dir_.Join("retry.json"), "--object-dir", dir_.Join("data/objects"),
            "--spool-dir", dir_.Join("spool")};
  }

  testing_util::TempDir dir_;
  proof::Server proof_;
  std::unique_ptr<LocalServer> server_;
};

// With all inputs present, success is reported on stdout only, and the count in the message is the
// expected one.
TEST_F(ProofVerifyTest, VerifiesJobsResultsObjectsAndSpool) {
  CommandResult r = verify(all());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "verified exactly 2 jobs with unique sequence items\n");
  EXPECT_EQ(r.err, "");
}

// Each set fails with status 1 and the same message: no --url, a zero count, and a negative count.
// The port-1 URL is given only so that the count check is the one that fails.
TEST_F(ProofVerifyTest, OptionsAreRequiredBeforeAnyRequest) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"proof", "verify", "--expected-jobs", "2"},
           {"proof", "verify", "--url", "http://127.0.0.1:1", "--expected-jobs", "0"},
           {"proof", "verify", "--url", "http://127.0.0.1:1", "--expected-jobs", "-3"}}) {
    CommandResult r = RunProgram(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "tarnoval-edge: --url and positive --expected-jobs are required\n");
  }
}

// Each case breaks one input of a freshly rebuilt passing fixture. `expected` is the
// --expected-jobs value. For example, "temporary upload counts" adds upload-1.zip, so 3 packages
// are found against an expected 2.
TEST_F(ProofVerifyTest, FailedChecks) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string expected;
    std::string message;
  };
  std::vector<Case> cases = {
      {"count", [] {}, "3", "expected exactly 3 jobs, got 2"},
      {"shared item", [&] { storeJobs({job("a"), job("a", false, "batch-2"), job("b")}); }, "3",
       "jobs do not have unique non-empty item IDs"},
      {"empty item", [&] { storeJobs({job(""), job("b")}); }, "2",
       "jobs do not have unique non-empty item IDs"},
      {"initial reused",
       [&] { writeResult("initial.json", {{"shot-010", false}, {"shot-020", true}}); }, "2",
       "initial result: item \"shot-020\" idempotency reused=true, want false"},
      {"initial count", [&] { writeResult("initial.json", {{"shot-010", false}}); }, "2",
       "initial result: expected 2 items, got 1"},
      {"retry failed item",
       [&] { writeResult("retry.json", {{"shot-010", true}, {"shot-020", true}}, "shot-020"); },
       "2", "retry result: item \"shot-020\" was not created"},
      {"temporary upload counts", [&] { dir_.Write("data/objects/upload-1.zip", ""); }, "2",
       "expected exactly 2 stored packages, got 3"},
      {"spool entry", [&] { dir_.MakeDir("spool/left"); }, "2",
       "relay spool retained 1 completed transfer(s)"},
      {"jobs endpoint", [&] { dir_.Write("data/jobs.json", "broken"); }, "2",
       "jobs endpoint returned 500 Internal Server Error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Restores the passing fixture, including a new server and rewritten result files, before the
    // case changes one input.
    SetUp();
    c.arrange();
    CommandResult r = verify(all(), c.expected);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "tarnoval-edge: " + c.message + "\n");
    // Removing data and spool after each case keeps an extra package, spool entry or broken
    // jobs.json from reaching the next case.
    fs::remove_all(dir_.Join("data"));
    fs::remove_all(dir_.Join("spool"));
  }
}

// The two folders are treated differently. A missing spool folder is an open error, while a
// missing object folder counts as zero packages, giving "got 0" against an expected 2.
TEST_F(ProofVerifyTest, MissingSpoolFolderFailsAndMissingObjectFolderCountsNone) {
  CommandResult r = verify({"--spool-dir", dir_.Join("nowhere")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "tarnoval-edge: open " + dir_.Join("nowhere") +
                       ": no such file or directory\n");
  r = verify({"--object-dir", dir_.Join("nowhere")});
  EXPECT_EQ(r.err, "tarnoval-edge: expected exactly 2 stored packages, got 0\n");
}

// The job list and the result files are read within the nesting bound: the
// deepest accepted documents pass, one level more or 100000 levels fail as
// bad JSON. Unknown members are ignored as usual.
TEST(ProofVerifyNesting, JobListAndResultFiles) {
  using testing_util::NestedJSON;
  // The two start levels differ by two, so the bound cases differ by two as well. 62 levels in the
  // job list and 60 in the result reach the same deepest accepted level, and 63 and 61 each go one
  // level past it.
  auto jobList = [](const std::string& extra) {
    return R"([{"item_id":"a","x":)" + extra + "}]";  // extra starts at level 3
  };
  auto result = [](const std::string& extra) {  // extra starts at level 5
    return R"({"batch_id":"b","items":[{"item_id":"a","state":"job_created","job":{"x":)" +
           extra + "}}]}";
  };
  const std::string ok = "verified exactly 1 jobs with unique sequence items\n";
  const std::string tooDeep = "tarnoval-edge: json: nesting deeper than 64 levels\n";
  struct Case {
    std::string name;
    std::string jobs, initial;
    std::string out, err;
  } cases[] = {
      {"both at the bound", jobList(NestedJSON(62)), result(NestedJSON(60)), ok, ""},
      {"job list past the bound", jobList(NestedJSON(63)), result("1"), "", tooDeep},
      {"job list of 100000 levels", NestedJSON(100000), result("1"), "", tooDeep},
      {"result past the bound", jobList("1"), result(NestedJSON(61)), "", tooDeep},
      {"result of 100000 levels", jobList("1"),
       R"({"batch_id":"b","items":)" + NestedJSON(100000) + "}", "", tooDeep},
  };
  // One temporary folder serves every case; each case overwrites initial.json with its own
  // document.
  testing_util::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The server ignores the path and answers every request with the case's job list as JSON.
    // Capturing `c` by reference holds because the server lives only for this iteration.
    LocalServer server([&c](platform::http::ResponseWriter& w, platform::http::Request&) {
      w.headers().Set("Content-Type", "application/json");
      w.WriteHeader(200);
      (void)w.Write(c.jobs);
    });
    // Only --initial-result is given, so only the job list and that one result file are parsed.
    // With --expected-jobs 1, a single job "a" is what passes.
    CommandResult r = RunProgram({"proof", "verify", "--url", server.url(), "--expected-jobs", "1",
                                  "--initial-result", dir.Write("initial.json", c.initial)});
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    // The exit status is 0 exactly when no error text is expected.
    EXPECT_EQ(r.status, c.err.empty() ? 0 : 1);
  }
}

// --- probe ------------------------------------------------------------------

class ProbeTest : public ::testing::Test {
 protected:
  // The request path chooses the answer. /slow waits up to 30 seconds or until the request context
  // ends. /moved redirects to /503. Any other path is read as the status to return; for example,
  // /404 answers 404 with body "body".
  ProbeTest()
      : server_([](platform::http::ResponseWriter& w, platform::http::Request& r) {
          if (r.path == "/slow") {
            r.context->WaitFor(std::chrono::seconds(30));  // until the client gives up
            return;
          }
          if (r.path == "/moved") {
            w.headers().Set("Location", "/503");
            w.WriteHeader(302);
            return;
          }
          w.WriteHeader(std::stoi(r.path.substr(1)));
          (void)w.Write("body");
        }) {}

  std::string url(const std::string& path) const { return server_.url(path); }
  // A loopback URL that refuses connections.
  std::string closedURL() const {
    return "http://127.0.0.1:" + std::to_string(refusing_.port()) + "/";
  }

  LocalServer server_;
  testing_util::LoopbackSocket refusing_{testing_util::LoopbackSocket::Mode::kRefuse};
};

// 401 and 404 count as reachable here, while 503 fails in Failures, so "reachable" is not the same
// as a 2xx answer. The refused port satisfies --unreachable. Each URL gets one output line, in
// option order.
TEST_F(ProbeTest, ReachableAndUnreachableAsRequired) {
  std::string closed = closedURL();
  CommandResult r = RunProgram({"probe", "--reachable", url("/200"), "--unreachable", closed,
                                "--reachable", url("/401"), "--reachable", url("/404")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "reachable: " + url("/200") + "\nreachable: " + url("/401") +
                       "\nreachable: " + url("/404") + "\nunreachable as required: " + closed +
                       "\n");
}

TEST_F(ProbeTest, SlowURLIsUnreachableAfterTheTimeout) {
  // The 200ms timeout ends the request long before the server's 30-second wait, and a timeout
  // satisfies --unreachable.
  CommandResult r = RunProgram({"probe", "--timeout", "200ms", "--unreachable", url("/slow")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "unreachable as required: " + url("/slow") + "\n");
}

// A failing URL stops the command. Lines already printed for earlier URLs stay on stdout, as the
// /200-then-/503 case shows. The redirect from /moved is followed, so its 503 is reported under
// the /moved URL. Any HTTP answer, even 404 or 500, fails --unreachable.
TEST_F(ProbeTest, Failures) {
  std::string closed = closedURL();
  struct Case {
    std::vector<std::string> args;
    std::string out;
    std::string message;
  };
  std::vector<Case> cases = {
      {{}, "", "at least one --reachable or --unreachable URL is required"},
      {{"--reachable", url("/200"), "--reachable", url("/503")},
       "reachable: " + url("/200") + "\n",
       "expected " + url("/503") + " healthy, got 503 Service Unavailable"},
      {{"--reachable", url("/moved")}, "",
       "expected " + url("/moved") + " healthy, got 503 Service Unavailable"},
      {{"--unreachable", url("/404")}, "",
       "expected " + url("/404") + " to be unreachable, got 404 Not Found"},
      {{"--unreachable", url("/500")}, "",
       "expected " + url("/500") + " to be unreachable, got 500 Internal Server Error"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.message);
    // The subcommand word is prepended here so the cases list only options.
    c.args.insert(c.args.begin(), "probe");
    CommandResult r = RunProgram(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "tarnoval-edge: " + c.message + "\n");
  }
  // A refused connection is matched only by prefix, because the text after it comes from the
  // connect error.
  CommandResult r = RunProgram({"probe", "--reachable", closed});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("tarnoval-edge: expected " + closed + " to be reachable: Get \"" +
                                closed + "\": "))
      << r.err;
}

// --- proof serve ------------------------------------------------------------

TEST(ProofServe, ServesUntilTerminatedThenExitsCleanly) {
  testing_util::TempDir dir;
  // The token file ends in "\r\n"; the server still starts and serves with it.
  std::string token = dir.Write("relay.token", "relay-secret\r\n");
  testing_util::ChildProcess server = testing_util::StartProgram(
      {"proof", "serve", "--listen", "127.0.0.1:0", "--relay-token-file", token, "--data-dir",
       dir.Join("data")});
  int port = server.ListeningPort();
  ASSERT_NE(port, 0);
  std::string addr = "127.0.0.1:" + std::to_string(port);

  platform::http::HttpRequest health;
  health.url = "http://" + addr + "/health";
  auto answer = platform::http::DefaultClient().Do(platform::Context::Background(), health);
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->body, "{\"role\":\"proof-control-plane\",\"status\":\"ok\"}\n");

  // A second server on the same address fails at once.
  CommandResult busy = RunProgram({"proof", "serve", "--listen", addr, "--relay-token-file",
                                   token, "--data-dir", dir.Join("data")});
  EXPECT_EQ(busy.status, 1);
  EXPECT_NE(busy.err.find("address already in use"), std::string::npos) << busy.err;

  // Stop ends the child and returns its exit status; 0 shows that termination is a clean exit.
  EXPECT_EQ(server.Stop(), 0);
}

// Both missing-option cases give the same message, so the required-option check runs before any
// token file is read. A token holding only " \n" counts as empty. A missing file reports the open
// error.
TEST(ProofServe, RequiredOptionsAndTokenFile) {
  testing_util::TempDir dir;
  std::string blank = dir.Write("blank.token", " \n");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  std::vector<Case> cases = {
      {{"--data-dir", dir.Join("data")}, "--relay-token-file and --data-dir are required"},
      {{"--relay-token-file", blank}, "--relay-token-file and --data-dir are required"},
      {{"--relay-token-file", blank, "--data-dir", dir.Join("data")},
       "token file " + ("\"" + blank + "\"") + " is empty"},
      {{"--relay-token-file", dir.Join("missing"), "--data-dir", dir.Join("data")},
       "open " + dir.Join("missing") + ": no such file or directory"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.err);
    // Every case listens on a system-picked port, so any failure comes from the options or the
    // token file.
    c.args.insert(c.args.begin(), {"proof", "serve", "--listen", "127.0.0.1:0"});
    CommandResult r = RunProgram(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "tarnoval-edge: " + c.err + "\n");
  }
}

}  // namespace
