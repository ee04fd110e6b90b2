// agent run, status and stop as a user runs them: the program as a child
// process against a stand-in control plane on loopback.
#include <csignal>
#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/fake_control_plane.h"
#include "testing/net.h"
#include "testing/testing.h"

namespace {

using nlohmann::json;
using testing_util::ChildOptions;
using testing_util::FakeControlPlane;
using testing_util::RunProgram;
using testing_util::Stream;
using testing_util::TempDir;
using namespace std::chrono_literals;

namespace fs = std::filesystem;

// Each case is stopped by the first check it fails: the first case gives --url yet fails on the
// concurrency range, so that range is checked before the required options.
TEST(AgentRunTest, OptionChecksInOrder) {
  TempDir dir;
  std::string token = dir.Write("token", "secret\n");
  std::string conn = dir.Write(
      "conn.json",
      R"({"schema_version":1,"url":"https://cp.example","token":"t","name":"n","relay_id":""})");
  // Blanking the URL, token and proxy variables keeps the host's environment out of every case,
  // and the state directory is kept inside the temporary folder.
  std::map<std::string, std::string> clean = {
      {"TARNOVAL_URL", ""}, {"TARNOVAL_TOKEN_FILE", ""}, {"HTTPS_PROXY", ""}, {"https_proxy", ""},
      {"TARNOVAL_AGENT_STATE_DIR", dir.Join("state")}};
  // QUIC needs both --via-relay-node-id and an HTTPS origin with no path; an environment proxy
  // stops it unless NO_PROXY names the relay host, and "other.example" does not.
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string want;
  } cases[] = {
      {{"--upload-concurrency", "0", "--url", "x"}, {}, "--upload-concurrency must be 1-32"},
      {{"--upload-concurrency", "33"}, {}, "--upload-concurrency must be 1-32"},
      {{"--relay-upload-transport", "QUIC"}, {}, "--relay-upload-transport must be https or quic"},
      {{}, {}, "--url and --token-file are required (or set TARNOVAL_URL and TARNOVAL_TOKEN_FILE)"},
      {{"--url", "https://cp.example"}, {},
       "--url and --token-file are required (or set TARNOVAL_URL and TARNOVAL_TOKEN_FILE)"},
      {{"--connection-file", conn}, {{"TARNOVAL_URL", "https://cp.example/"}},
       "connection file URL conflicts with --url or TARNOVAL_URL"},
      {{"--url", "http://127.0.0.1:9", "--token-file", token, "--relay-upload-transport", "quic",
        "--via-relay-node-id", "relay-1"},
       {},
       "QUIC uploads require a Relay identity and HTTPS origin"},
      {{"--url", "https://relay.example", "--token-file", token, "--relay-upload-transport", "quic"},
       {},
       "QUIC uploads require a Relay identity and HTTPS origin"},
      {{"--url", "https://relay.example/api", "--token-file", token, "--relay-upload-transport",
        "quic", "--via-relay-node-id", "relay-1"},
       {},
       "QUIC uploads require a Relay identity and HTTPS origin"},
      {{"--url", "https://relay.example", "--token-file", token, "--relay-upload-transport", "quic",
        "--via-relay-node-id", "relay-1"},
       {{"HTTPS_PROXY", "http://127.0.0.1:3128"}},
       "QUIC uses direct UDP; configure NO_PROXY for the Relay or explicitly use "
       "--ignore-environment-proxy"},
      {{"--url", "https://relay.example", "--token-file", token, "--relay-upload-transport", "quic",
        "--via-relay-node-id", "relay-1"},
       {{"HTTPS_PROXY", "http://127.0.0.1:3128"}, {"NO_PROXY", "other.example"}},
       "QUIC uses direct UDP; configure NO_PROXY for the Relay or explicitly use "
       "--ignore-environment-proxy"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"agent", "run"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto env = clean;
    // Case variables are laid over the clean set, so a case changes only what it names.
    for (const auto& [k, v] : c.env) env[k] = v;
    auto r = RunProgram(args, env);
    EXPECT_EQ(r.status, 1) << c.want;
    // Every refusal exits with status 1 and a single stderr line prefixed with the program name.
    EXPECT_EQ(r.err, "tarnoval-edge: " + c.want + "\n");
  }
}

// Once its checks pass, the QUIC transport is built and the run goes on to
// attach (here to a port that refuses, so the run ends there).
TEST(AgentRunTest, QuicStartsWhenTheRelayIsReachedDirectly) {
  TempDir dir;
  std::string token = dir.Write("token", "secret\n");
  // The port refuses connections, so a run that passes its checks fails quickly at attach.
  testing_util::LoopbackSocket refusing(testing_util::LoopbackSocket::Mode::kRefuse);
  std::string url = "https://127.0.0.1:" + std::to_string(refusing.port());
  std::map<std::string, std::string> env = {
      {"TARNOVAL_URL", ""}, {"TARNOVAL_TOKEN_FILE", ""}, {"HTTPS_PROXY", "http://127.0.0.1:3128"},
      {"https_proxy", ""}, {"NO_PROXY", ""}, {"no_proxy", ""},
      {"TARNOVAL_AGENT_STATE_DIR", dir.Join("state")}};
  struct Case {
    std::string name;
    std::vector<std::string> extra;
    std::string no_proxy;
  } cases[] = {
      {"NO_PROXY names the Relay", {}, "127.0.0.1"},
      {"environment proxy ignored", {"--ignore-environment-proxy"}, ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"agent", "run", "--url", url, "--token-file", token,
                                     "--relay-upload-transport", "quic", "--via-relay-node-id",
                                     "relay-1"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    auto e = env;
    // HTTPS_PROXY stays set in both cases; only NO_PROXY changes, naming the relay host in the
    // first case and left empty in the second, where --ignore-environment-proxy is passed.
    e["NO_PROXY"] = c.no_proxy;
    auto r = RunProgram(args, e);
    EXPECT_EQ(r.status, 1) << c.name;
    // An error about the attach POST shows the run got past every option check.
    EXPECT_TRUE(r.err.starts_with("tarnoval-edge: Post \"" + url + "/edge/agents/attach\": "))
        << c.name << ": " << r.err;
  }
}

// An Agent process on a temporary state directory against a stand-in.
class AgentProcess {
 public:
  // Runs "agent run" as a child with the token "agent-secret" and name ws-1, sending stdout and
  // stderr to files in dir that the getters below read back.
  AgentProcess(const FakeControlPlane& cp, const TempDir& dir, std::vector<std::string> extra = {})
      : dir_(dir) {
    token_ = dir.Write("token", "agent-secret\n");
    std::vector<std::string> args = {"agent", "run", "--url", cp.url(), "--token-file", token_,
                                     "--state-dir", stateDir(), "--name", "ws-1"};
    args.insert(args.end(), extra.begin(), extra.end());
    ChildOptions options;
    options.out = Stream::File(dir.Join("stdout"));
    options.err = Stream::File(dir.Join("stderr"));
    child_.emplace(testing_util::StartProgram(args, options));
  }
  std::string stateDir() const { return dir_.Join("state"); }
  std::string out() const { return testing_util::ReadAll(dir_.Join("stdout")); }
  std::string err() const { return testing_util::ReadAll(dir_.Join("stderr")); }
  json state() const {
    // Parsing without exceptions turns a missing or half-written runtime.json into a discarded
    // value rather than a crash.
    return json::parse(testing_util::ReadAll(dir_.Join("state/runtime.json")), nullptr, false);
  }
  // The Agent prints its " online (" line to stdout once attach succeeds; WaitUntil polls for it.
  bool WaitOnline() {
    return testing_util::WaitUntil([&] { return out().find(" online (") != std::string::npos; });
  }
  testing_util::ChildProcess& child() { return *child_; }

 private:
  // Held by reference, so the TempDir must outlive this object.
  const TempDir& dir_;
  std::string token_;
  std::optional<testing_util::ChildProcess> child_;
};

TEST(AgentRunTest, RunsUntilAskedToStop) {
  FakeControlPlane cp;
  TempDir dir;
  fs::create_directories(dir.Join("plates"));
  // A 1s heartbeat interval lets the heartbeat wait below succeed well inside 10 seconds.
  AgentProcess agent(cp, dir, {"--root", "plates=" + dir.Join("plates"), "--heartbeat-interval", "1s"});
  ASSERT_TRUE(agent.WaitOnline()) << agent.err();
  EXPECT_EQ(agent.out(), "Tarnoval Agent ws-1 online (node node-1, session session-1)\n");

  auto attach = cp.Calls("/edge/agents/attach");
  ASSERT_EQ(attach.size(), 1u);
  EXPECT_EQ(attach[0].authorization, "Bearer agent-secret");
  EXPECT_EQ(attach[0].body["preferred_name"], "ws-1");
  // The attach body carries the chosen name with no fallback, the mapped root ids, a null
  // started_by and batch uploads enabled.
  EXPECT_EQ(attach[0].body["allow_name_fallback"], false);
  EXPECT_EQ(attach[0].body["root_ids"], json::array({"plates"}));
  EXPECT_TRUE(attach[0].body["started_by"].is_null());
  EXPECT_EQ(attach[0].body["batch_uploads"], true);

  ASSERT_TRUE(cp.WaitForCalls("/heartbeat", 1, 10s));
  ASSERT_TRUE(cp.WaitForCalls("/validations/poll", 1, 10s));
  // status and stop run as separate processes that find the running Agent only through its state
  // directory.
  auto status = RunProgram({"agent", "status", "--state-dir", agent.stateDir()});
  EXPECT_EQ(status.status, 0);
  EXPECT_EQ(json::parse(status.out)["status"], "online");

  auto stop = RunProgram({"agent", "stop", "--state-dir", agent.stateDir()});
  EXPECT_EQ(stop.status, 0) << stop.err;
  EXPECT_EQ(stop.out, "Tarnoval Agent ws-1 stopped\n");
  EXPECT_EQ(agent.child().Wait(10s), 0);
  EXPECT_TRUE(agent.out().ends_with("Tarnoval Agent ws-1 offline\n"));
  json s = agent.state();
  EXPECT_EQ(s["status"], "offline");
  // On a clean stop the state records offline, and the stop time matches the last-seen time.
  EXPECT_EQ(s["stopped_at"], s["last_seen_at"]);
  EXPECT_EQ(cp.Calls("/stop").size(), 1u);
  // Only the state files remain.
  std::vector<std::string> names;
  // The lock and the stop request are cleared, leaving only roots.json and runtime.json.
  for (const auto& e : fs::directory_iterator(agent.stateDir())) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"roots.json", "runtime.json"}));

  // A second stop sees the offline record, says so, and writes no stop request.
  auto again = RunProgram({"agent", "stop", "--state-dir", agent.stateDir()});
  EXPECT_EQ(again.out, "Tarnoval Agent ws-1 is already offline\n");
  EXPECT_FALSE(fs::exists(agent.stateDir() + "/stop.request"));
}

TEST(AgentRunTest, AFencedSessionEndsTheRunAndStaysOnline) {
  FakeControlPlane cp;
  // The first heartbeat is answered with 409, which the Agent treats as a fenced session.
  cp.ScriptHeartbeats({{409, ""}});
  TempDir dir;
  AgentProcess agent(cp, dir, {"--heartbeat-interval", "200ms"});
  // A fenced run exits with 1, leaves the record online, still removes its lock and never calls
  // /stop.
  EXPECT_EQ(agent.child().Wait(20s), 1);
  EXPECT_EQ(agent.err(), "tarnoval-edge: runtime session was fenced: Tarnoval returned 409 Conflict: \n");
  EXPECT_EQ(agent.state()["status"], "online");
  EXPECT_FALSE(fs::exists(agent.stateDir() + "/runtime.lock"));
  EXPECT_TRUE(cp.Calls("/stop").empty());
}

TEST(AgentRunTest, TerminationSignalStopsInOrderAndHeartbeatFailuresOnlyWarn) {
  FakeControlPlane cp;
  // The heartbeat is answered with 500; waiting for a second heartbeat shows the failure did not
  // end the run.
  cp.ScriptHeartbeats({{500, "busy"}});
  TempDir dir;
  AgentProcess agent(cp, dir, {"--heartbeat-interval", "200ms"});
  ASSERT_TRUE(agent.WaitOnline()) << agent.err();
  ASSERT_TRUE(cp.WaitForCalls("/heartbeat", 2, 10s));
  // SIGTERM takes the same path as agent stop: exit 0 and an offline record.
  agent.child().Signal(SIGTERM);
  EXPECT_EQ(agent.child().Wait(10s), 0);
  EXPECT_NE(agent.err().find("tarnoval-edge: heartbeat failed: Tarnoval returned 500 Internal Server Error: busy\n"),
            std::string::npos)
      << agent.err();
  EXPECT_EQ(agent.state()["status"], "offline");
}

TEST(AgentStopTest, MissingRecordAndTimeOut) {
  TempDir dir;
  // With no runtime.json, status fails with the system's not-found text.
  auto missing = RunProgram({"agent", "status", "--state-dir", dir.path()});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("no such file or directory"), std::string::npos);

  dir.Write("runtime.json", R"({"agent_name":"ws-1","status":"online","pid":4242})");
  // The record claims an online Agent with pid 4242; with --wait 0 stop gives up at once, exits 1
  // and leaves stop.request behind.
  auto timedOut = RunProgram({"agent", "stop", "--state-dir", dir.path(), "--wait", "0"});
  EXPECT_EQ(timedOut.status, 1);
  EXPECT_EQ(timedOut.err, "tarnoval-edge: Agent pid 4242 did not stop within 0s\n");
  EXPECT_TRUE(fs::exists(dir.Join("stop.request")));
}

}  // namespace
