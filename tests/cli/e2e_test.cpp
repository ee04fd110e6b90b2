// The installation proof driven from a test: the real program's proof
// control plane and Relay run as child processes on loopback ports the system
// picks, and `agent submit`, `proof verify` and `probe` run against them.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "model/records.h"
#include "platform/base/crypto.h"
#include "platform/http/client.h"
#include "platform/json/json.h"
#include "testing/net.h"
#include "testing/testing.h"

namespace {

namespace fs = std::filesystem;
using platform::json::Value;
using testing_util::ChildProcess;
using testing_util::CommandResult;
using testing_util::RunProgram;

// Batch ID written into batch.json; together with an item ID it predicts that item's job ID
// through model::StableJobID.
constexpr char kBatch[] = "batch-e2e";

// Turns off proxying and sets a timeout, so requests go straight to the loopback servers and a
// stalled server cannot hang the test.
platform::http::HttpClient loopbackClient() {
  auto options = platform::http::DefaultTransport();
  options.proxy.mode = platform::net::ProxyMode::kNone;
  options.timeout = platform::http::HttpDuration(10000);
  return platform::http::HttpClient(options);
}

// Builds a new client for each request from loopbackClient.
platform::Result<platform::http::HttpResponse> get(const std::string& url) {
  platform::http::HttpRequest request;
  request.url = url;
  return loopbackClient().Do(platform::Context::Background(), request);
}

// A parse failure is recorded as a test failure and yields a default Value, so later checks fail
// on its contents instead of the test stopping here.
Value parseFile(const std::string& path) {
  auto v = platform::json::Parse(testing_util::ReadAll(path));
  EXPECT_TRUE(v) << path << ": " << (v ? "" : v.error().message());
  return v ? *v : Value();
}

// Parses a JSON Lines evidence file into one Value per line, in file order.
std::vector<Value> readEvents(const std::string& path) {
  std::vector<Value> events;
  std::string text = testing_util::ReadAll(path);
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    auto line = platform::json::Parse(text.substr(start, end - start));
    EXPECT_TRUE(line) << text;
    if (line) events.push_back(*line);
    // Steps past the newline; after the final newline, start equals the text size and the loop
    // ends.
    start = end + 1;
  }
  return events;
}

// "event transfer_id" of each event, in log order.
std::vector<std::string> eventKeys(const std::vector<Value>& events) {
  std::vector<std::string> keys;
  for (const auto& e : events) {
    keys.push_back(e.value("event", "") + " " + e.value("transfer_id", ""));
  }
  return keys;
}

// The error_code overload does not throw, so a missing directory gives an empty set; tests rely on
// this for the spool check.
std::set<std::string> entries(const std::string& dir) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.insert(e.path().filename());
  return names;
}

// Frames in two granted folders, tokens, a two-item draft, and a proof
// control plane with a Relay in front of it.
class InstallProof : public ::testing::Test {
 protected:
  // Writes 100 shot frames, 1001 to 1100, of 4096 bytes each, and five plates of 1001 to 1005
  // bytes. Each frame's content comes from RandomBytes with the frame number as its second
  // argument.
  void SetUp() override {
    shots_ = dir_.Join("granted/shots");
    refs_ = dir_.Join("granted/refs");
    for (int frame = 1001; frame <= 1100; ++frame) {
      dir_.Write("granted/shots/comp/shot_" + std::to_string(frame) + ".exr",
                 testing_util::RandomBytes(4096, frame));
    }
    for (int frame = 1; frame <= 5; ++frame) {
      char name[64];
      // %04d pads the plate number to four digits, matching the plate.%04d.exr pattern in
      // batch.json.
      std::snprintf(name, sizeof name, "granted/refs/plate.%04d.exr", frame);
      dir_.Write(name, testing_util::RandomBytes(1000 + frame, frame));
    }
    dir_.Write("agent.token", platform::RandomHex(32) + "\n");
    dir_.Write("relay.token", platform::RandomHex(32) + "\n");
    // Both token files are restricted to owner read and write.
    fs::permissions(dir_.Join("agent.token"), fs::perms::owner_read | fs::perms::owner_write);
    fs::permissions(dir_.Join("relay.token"), fs::perms::owner_read | fs::perms::owner_write);
    // The draft has one item on each granted root; only plate-020 overrides the batch workload,
    // with reference.
    dir_.Write("batch.json", std::string(R"({"batch_id": ")") + kBatch + R"(",
      "project_id": "project-e2e", "workload": "comp-render",
      "items": [
        {"item_id": "shot-010", "root_id": "shots", "pattern": "comp/shot_%04d.exr",
         "start": 1001, "end": 1100},
        {"item_id": "plate-020", "root_id": "refs", "pattern": "plate.%04d.exr",
         "start": 1, "end": 5, "workload": "reference"}]})");

    // The control plane starts first because the Relay needs its URL for --upstream. Both listen
    // on port 0 so the system picks a free port.
    ASSERT_NO_FATAL_FAILURE(startServer(
        {"proof", "serve", "--listen", "127.0.0.1:0", "--relay-token-file",
         dir_.Join("relay.token"), "--data-dir", dataDir(), "--evidence",
         dir_.Join("evidence/proof.jsonl")},
        "proof.err", proof_, proofURL_));
    ASSERT_NO_FATAL_FAILURE(startServer(
        {"relay", "serve", "--listen", "127.0.0.1:0", "--upstream", proofURL_,
         "--agent-token-file", dir_.Join("agent.token"), "--relay-token-file",
         dir_.Join("relay.token"), "--relay-id", "relay-e2e", "--spool", spoolDir(), "--evidence",
         dir_.Join("evidence/relay.jsonl"), "--ignore-environment-proxy"},
        "relay.err", relay_, relayURL_));
  }

  // Starts a server of the program with its standard error in the file
  // errName; sets url once it listens and answers its health check.
  void startServer(const std::vector<std::string>& args, const std::string& errName,
                   std::optional<ChildProcess>& server, std::string& url) {
    testing_util::ChildOptions options;
    options.err = testing_util::Stream::File(dir_.Join(errName));
    server.emplace(testing_util::StartProgram(args, options));
    // A port of 0 fails the setup and prints the server's captured standard error.
    int port = server->ListeningPort();
    ASSERT_NE(port, 0) << args[0] << " did not listen: "
                       << testing_util::ReadAll(dir_.Join(errName));
    url = "http://127.0.0.1:" + std::to_string(port);
    // The fixture goes on only once the health endpoint answers 200.
    auto answer = get(url + "/health");
    ASSERT_TRUE(answer && answer->status_code == 200) << url << " is not healthy";
  }

  // Runs agent submit once through the Relay and writes the result to results/<result>.json. Every
  // run uses the same batch, tokens, agent ID, evidence directory and the two --root grants.
  CommandResult submit(const std::string& result) {
    return RunProgram({"agent", "submit", "--batch", dir_.Join("batch.json"), "--relay-url",
                       relayURL_ + "/", "--token-file", dir_.Join("agent.token"), "--agent-id",
                       "agent-e2e", "--evidence-dir", dir_.Join("evidence/agent"), "--result",
                       dir_.Join("results/" + result + ".json"), "--ignore-environment-proxy",
                       "--root", "shots=" + shots_, "--root", "refs=" + refs_});
  }

  // verify always expects two jobs; extra adds the result files and directories each test wants
  // checked.
  CommandResult verify(std::vector<std::string> extra) {
    std::vector<std::string> args = {"proof", "verify", "--url", proofURL_, "--expected-jobs", "2"};
    args.insert(args.end(), extra.begin(), extra.end());
    return RunProgram(args);
  }

  std::string dataDir() const { return dir_.Join("proof-data"); }
  std::string objectDir() const { return dir_.Join("proof-data/objects"); }
  std::string spoolDir() const { return dir_.Join("relay-spool"); }
  std::string resultPath(const std::string& name) const {
    return dir_.Join("results/" + name + ".json");
  }

  // Members are destroyed in reverse order, so the two servers are destroyed before the directory
  // that holds their files. They are optional so they can be started in SetUp and stopped by a
  // test.
  testing_util::TempDir dir_;
  std::string shots_, refs_, proofURL_, relayURL_;
  std::optional<ChildProcess> proof_, relay_;
};

TEST_F(InstallProof, SecondRunReusesEveryJobAndEvidenceSharesTransferIDs) {
  // Two identical submits: the first creates the jobs and the second must reuse them.
  CommandResult initial = submit("initial");
  ASSERT_EQ(initial.status, 0) << initial.err;
  // The command also prints the result file's contents, followed by a newline.
  EXPECT_EQ(initial.out, testing_util::ReadAll(resultPath("initial")) + "\n");
  CommandResult retry = submit("retry");
  ASSERT_EQ(retry.status, 0) << retry.err;

  // Same jobs, fresh then reused.
  Value first = parseFile(resultPath("initial"));
  Value second = parseFile(resultPath("retry"));
  ASSERT_EQ(first["items"].size(), 2u);
  ASSERT_EQ(second["items"].size(), 2u);
  std::map<std::string, Value> jobByItem;
  for (size_t i = 0; i < 2; ++i) {
    const Value& a = first["items"][i];
    const Value& b = second["items"][i];
    std::string item = a["item_id"];
    SCOPED_TRACE(item);
    EXPECT_EQ(a["state"], "job_created");
    EXPECT_EQ(b["state"], "job_created");
    EXPECT_FALSE(a["job"].contains("idempotent_reused"));
    EXPECT_EQ(b["job"].value("idempotent_reused", false), true);
    // Job IDs depend only on the batch and item IDs, so they can be computed here. The manifest ID
    // also matches across runs because no frame changed.
    EXPECT_EQ(a["job"]["job_id"], model::StableJobID(kBatch, item));
    EXPECT_EQ(b["job"]["job_id"], a["job"]["job_id"]);
    EXPECT_EQ(b["job"]["manifest_id"], a["job"]["manifest_id"]);
    jobByItem[item] = a["job"];
  }
  EXPECT_EQ(first["items"][1]["job"]["workload"], "reference");

  // The control plane holds exactly those jobs and their archives.
  auto jobs = get(proofURL_ + "/v1/jobs");
  ASSERT_TRUE(jobs) << jobs.error().message();
  ASSERT_EQ(jobs->status_code, 200);
  auto list = platform::json::Parse(jobs->body);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0]["item_id"], "plate-020");  // sorted by item ID
  for (const auto& job : *list) {
    // Each listed job must equal, field for field, the job record the agent got on the first run.
    EXPECT_EQ(job, jobByItem[job["item_id"].get<std::string>()]);
    EXPECT_EQ(job["state"], "queued");
    // Each archive is stored as <job_id>.zip, and its size and SHA-256 must match what the job
    // reports.
    std::string object = objectDir() + "/" + job["job_id"].get<std::string>() + ".zip";
    EXPECT_EQ(fs::file_size(object), job["package_bytes"].get<uint64_t>());
    EXPECT_EQ(platform::Sha256Hex(testing_util::ReadAll(object)), job["package_sha256"]);
  }
  // Exactly two objects, and nothing left in the Relay spool after forwarding.
  EXPECT_EQ(entries(objectDir()).size(), 2u);
  EXPECT_TRUE(entries(spoolDir()).empty());

  // One transfer ID per item, the same in both runs and in all three logs.
  auto agentEvents = readEvents(dir_.Join("evidence/agent/evidence.jsonl"));
  // Two items times two runs: entries 0 and 1 are the first run and 2 and 3 the retry, in the same
  // item order.
  ASSERT_EQ(agentEvents.size(), 4u);
  std::vector<std::string> transfers;
  for (const auto& e : agentEvents) {
    EXPECT_EQ(e["component"], "agent");
    EXPECT_EQ(e["event"], "sequence_job_created");
    EXPECT_EQ(e["agent_id"], "agent-e2e");
    // The transfer ID is built from the manifest ID, so an unchanged manifest gives the same
    // transfer ID on the retry.
    EXPECT_EQ(e["transfer_id"], "transfer-" + e["manifest_id"].get<std::string>());
    transfers.push_back(e["transfer_id"].get<std::string>());
  }
  EXPECT_EQ(transfers[0], transfers[2]);
  EXPECT_EQ(transfers[1], transfers[3]);
  EXPECT_NE(transfers[0], transfers[1]);

  auto relayEvents = readEvents(dir_.Join("evidence/relay.jsonl"));
  // For each transfer the Relay logs spooled and then forwarded, in the agent's order.
  std::vector<std::string> relayWant;
  for (const auto& t : transfers) {
    relayWant.push_back("spooled " + t);
    relayWant.push_back("forwarded " + t);
  }
  EXPECT_EQ(eventKeys(relayEvents), relayWant);
  for (const auto& e : relayEvents) {
    EXPECT_EQ(e["agent_id"], "agent-e2e");
    EXPECT_EQ(e["relay_id"], "relay-e2e");
  }

  auto proofEvents = readEvents(dir_.Join("evidence/proof.jsonl"));
  ASSERT_EQ(proofEvents.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    const Value& e = proofEvents[i];
    EXPECT_EQ(e["component"], "proof-control-plane");
    EXPECT_EQ(e["event"], "job_queued");
    EXPECT_EQ(e["transfer_id"], transfers[i]);
    EXPECT_EQ(e["relay_id"], "relay-e2e");
    EXPECT_EQ(e["agent_id"], "agent-e2e");
    EXPECT_EQ(e["job_id"], agentEvents[i]["job_id"]);
    // Only the retry's events, indexes 2 and 3, are marked as idempotent hits.
    EXPECT_EQ(e.value("idempotent_hit", false), i >= 2);
  }

  // The checkers agree.
  CommandResult verified =
      verify({"--initial-result", resultPath("initial"), "--retry-result", resultPath("retry"),
              "--object-dir", objectDir(), "--spool-dir", spoolDir()});
  EXPECT_EQ(verified.status, 0) << verified.err;
  EXPECT_EQ(verified.out, "verified exactly 2 jobs with unique sequence items\n");

  // A socket in refuse mode provides a closed port for the unreachable check.
  testing_util::LoopbackSocket refusing(testing_util::LoopbackSocket::Mode::kRefuse);
  std::string closed = "http://127.0.0.1:" + std::to_string(refusing.port()) + "/health";
  CommandResult probed =
      RunProgram({"probe", "--timeout", "2s", "--reachable", relayURL_ + "/health", "--reachable",
                  proofURL_ + "/v1/jobs", "--unreachable", closed});
  EXPECT_EQ(probed.status, 0) << probed.err;
  // probe reports in the order the URLs were given.
  EXPECT_EQ(probed.out, "reachable: " + relayURL_ + "/health\nreachable: " + proofURL_ +
                            "/v1/jobs\nunreachable as required: " + closed + "\n");

  // Both servers stop cleanly on a termination signal.
  EXPECT_EQ(relay_->Stop(), 0) << testing_util::ReadAll(dir_.Join("relay.err"));
  EXPECT_EQ(proof_->Stop(), 0) << testing_util::ReadAll(dir_.Join("proof.err"));
}

TEST_F(InstallProof, FrameChangedBetweenRunsIsAConflictThatChangesNothing) {
  CommandResult initial = submit("initial");
  ASSERT_EQ(initial.status, 0) << initial.err;
  // Snapshots the stored jobs and objects after the first run, so the failed retry can be shown to
  // leave them unchanged.
  std::string jobsBefore = testing_util::ReadAll(dataDir() + "/jobs.json");
  std::set<std::string> objectsBefore = entries(objectDir());
  std::string shotObject = objectDir() + "/" + model::StableJobID(kBatch, "shot-010") + ".zip";
  std::string shotArchive = testing_util::ReadAll(shotObject);

  // Same size, different content: a new manifest for the same job ID.
  dir_.Write("granted/shots/comp/shot_1050.exr", testing_util::RandomBytes(4096, 0));
  CommandResult retry = submit("retry");
  // Exit status 1 and a count of failed items, while the plate item still succeeds.
  EXPECT_EQ(retry.status, 1);
  EXPECT_EQ(retry.err, "tarnoval-edge: 1 of 2 sequence items failed\n");

  Value result = parseFile(resultPath("retry"));
  ASSERT_EQ(result["items"].size(), 2u);
  const Value& shot = result["items"][0];
  EXPECT_EQ(shot["state"], "failed");
  EXPECT_FALSE(shot.contains("job"));
  // The item's error carries the Relay's status line and response body as received.
  EXPECT_EQ(shot["error"],
            "relay returned 409 Conflict: {\"error\":\"idempotency conflict for batch "
            "\\\"batch-e2e\\\" item \\\"shot-010\\\"\"}");
  EXPECT_EQ(result["items"][1]["state"], "job_created");
  EXPECT_EQ(result["items"][1]["job"].value("idempotent_reused", false), true);

  // The held job and archive stay; nothing is left in the spool or objects.
  EXPECT_EQ(testing_util::ReadAll(dataDir() + "/jobs.json"), jobsBefore);
  EXPECT_EQ(entries(objectDir()), objectsBefore);
  EXPECT_EQ(testing_util::ReadAll(shotObject), shotArchive);
  EXPECT_TRUE(entries(spoolDir()).empty());

  // The refused transfer was spooled but never forwarded, and the agent
  // recorded no job for it.
  auto relayEvents = eventKeys(readEvents(dir_.Join("evidence/relay.jsonl")));
  // Seven events: four from the first run, then the retry's shot transfer spooled only, then the
  // plate transfer spooled and forwarded.
  ASSERT_EQ(relayEvents.size(), 7u);
  auto transferOf = [](const std::string& key) { return key.substr(key.find(' ') + 1); };
  // Index 4 is the shot transfer for the new manifest, so its ID differs from the first run's shot
  // transfer at index 0.
  EXPECT_TRUE(relayEvents[4].starts_with("spooled transfer-manifest-")) << relayEvents[4];
  EXPECT_NE(transferOf(relayEvents[4]), transferOf(relayEvents[0]));
  // Indexes 5 and 6 reuse the plate transfer ID first logged at index 2.
  EXPECT_EQ(relayEvents[5], "spooled " + transferOf(relayEvents[2]));
  EXPECT_EQ(relayEvents[6], "forwarded " + transferOf(relayEvents[2]));
  // Three events each, because the refused item added none.
  EXPECT_EQ(readEvents(dir_.Join("evidence/agent/evidence.jsonl")).size(), 3u);
  EXPECT_EQ(readEvents(dir_.Join("evidence/proof.jsonl")).size(), 3u);

  // No --object-dir here; verify must fail because the shot item was not created on the retry.
  CommandResult verified = verify({"--initial-result", resultPath("initial"), "--retry-result",
                                   resultPath("retry"), "--spool-dir", spoolDir()});
  EXPECT_EQ(verified.status, 1);
  EXPECT_EQ(verified.err, "tarnoval-edge: retry result: item \"shot-010\" was not created\n");
}

}  // namespace
