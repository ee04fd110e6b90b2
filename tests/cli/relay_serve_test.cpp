// relay serve through the built program: option errors, and a real upload
// from an Agent's point of view through the Relay to a proof control plane.
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "model/records.h"
#include "platform/http/client.h"
#include "platform/http/server.h"
#include "platform/base/io.h"
#include "platform/json/json.h"
#include "platform/mime/multipart.h"
#include "proof/server.h"
#include "roots/resolve.h"
#include "testing/local_server.h"
#include "testing/testing.h"
#include "transfer/archive.h"

namespace {

using platform::json::Value;
using testing_util::CommandResult;
using testing_util::RunProgram;

std::string inQuotes(const std::string& s) { return "\"" + s + "\""; }

// `base` supplies every option except the agent token file, so each case isolates one check. The
// order shown is: required options first, then reading the agent token, then the mode word. Proof
// mode then requires and reads the relay token file. SaaS mode instead requires key, tenant and
// state folder before reading the key file.
TEST(RelayServe, OptionErrors) {
  testing_util::TempDir dir;
  std::string agent = dir.Write("agent.token", "agent-secret\n");
  std::string relay = dir.Write("relay.token", "relay-secret\n");
  std::string key = dir.Write("saas.key", "key\n");
  std::string blank = dir.Write("blank.token", "\n");
  std::string missing = dir.Join("missing");
  // The upstream at port 1 is never contacted, because every case fails on its options first.
  const std::vector<std::string> base = {"--upstream", "http://127.0.0.1:1", "--relay-id",
                                         "relay-1", "--spool", dir.Join("spool"),
                                         "--listen", "127.0.0.1:0"};
  auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = base;
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  };
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string err;
  };
  const std::string required =
      "--upstream, --agent-token-file, --relay-id, and --spool are required";
  const std::string saasRequired =
      "saas mode requires --saas-api-key-file, --tenant-id, and --state-dir";
  std::vector<Case> cases = {
      {"no options", {}, required},
      {"no spool", {"--upstream", "u", "--agent-token-file", agent, "--relay-id", "r"}, required},
      {"missing agent token file", with({"--agent-token-file", missing}),
       "open " + missing + ": no such file or directory"},
      {"blank agent token", with({"--agent-token-file", blank}),
       "token file " + inQuotes(blank) + " is empty"},
      // The agent token is read before the mode word is looked at.
      {"bad mode, missing token", with({"--agent-token-file", missing, "--upstream-mode", "SAAS"}),
       "open " + missing + ": no such file or directory"},
      {"bad mode", with({"--agent-token-file", agent, "--upstream-mode", "SAAS"}),
       "unsupported --upstream-mode \"SAAS\""},
      {"proof without relay token", with({"--agent-token-file", agent}),
       "proof mode requires --relay-token-file"},
      {"proof with missing relay token",
       with({"--agent-token-file", agent, "--relay-token-file", missing}),
       "open " + missing + ": no such file or directory"},
      {"saas without tenant",
       with({"--agent-token-file", agent, "--upstream-mode", "saas", "--saas-api-key-file", key,
             "--state-dir", dir.Join("state")}),
       saasRequired},
      {"saas with missing key",
       with({"--agent-token-file", agent, "--upstream-mode", "saas", "--saas-api-key-file", missing,
             "--tenant-id", "t", "--state-dir", dir.Join("state")}),
       "open " + missing + ": no such file or directory"},
      // SaaS mode never reads the relay token file (serving in SaaS mode
      // is tested with a missing one in saas_commands_test.cpp).
      {"saas with blank key",
       with({"--agent-token-file", agent, "--upstream-mode", "saas", "--saas-api-key-file", blank,
             "--tenant-id", "t", "--state-dir", dir.Join("state"), "--relay-token-file", missing}),
       "token file " + inQuotes(blank) + " is empty"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.args.insert(c.args.begin(), {"relay", "serve"});
    CommandResult r = RunProgram(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "tarnoval-edge: " + c.err + "\n");
  }

  // -h exits with status 1. The usage text goes to stderr, followed by the "help requested" error.
  // The flag entries below are matched as substrings in their tab-indented layout.
  CommandResult help = RunProgram({"relay", "serve", "-h"});
  EXPECT_EQ(help.status, 1);
  EXPECT_TRUE(help.err.starts_with("Usage of relay serve:\n")) << help.err;
  EXPECT_TRUE(help.err.ends_with("tarnoval-edge: flag: help requested\n")) << help.err;
  for (const char* entry : {
           "  -control-proxy\n    \tforward bounded Agent lifecycle/file-validation requests using "
           "each Agent credential\n",
           "  -listen string\n    \tlisten address (default \":8080\")\n",
           "  -upstream-mode string\n    \tupstream adapter: proof or saas (default \"proof\")\n",
           "  -ignore-environment-proxy\n    \tignore environment proxy\n",
           "  -state-dir string\n    \tdurable Relay state and idempotency ledger\n",
       }) {
    EXPECT_NE(help.err.find(entry), std::string::npos) << entry;
  }
}

// Splits an evidence file on newlines, parses each line as JSON, and turns it into "event
// relay_id"; a missing relay_id gives an empty name after the space. An empty file gives no
// events.
std::vector<std::string> evidenceEvents(const std::string& path) {
  std::vector<std::string> events;
  std::string text = testing_util::ReadAll(path);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    auto line = platform::json::Parse(text.substr(start, end - start));
    EXPECT_TRUE(line);
    if (line) events.push_back((*line)["event"].get<std::string>() + " " +
                               line->value("relay_id", std::string()));
    start = end + 1;
  }
  return events;
}

TEST(RelayServe, ForwardsUploadsToAProofControlPlaneUntilTerminated) {
  testing_util::TempDir dir;
  // Three frames, f_0001.exr to f_0003.exr, of 100000, 200000 and 300000 bytes, each filled with
  // one letter. These match the pattern and the 1-3 range of the item below.
  for (int i = 1; i <= 3; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "root/f_%04d.exr", i);
    dir.Write(name, std::string(100000 * i, static_cast<char>('a' + i)));
  }

  // The proof control plane, in this process.
  proof::Server proofServer;
  // The leading space in relay.token and the "\r\n" in agent.token still match the bare secrets,
  // as the successful uploads below require.
  proofServer.RelayToken = "relay-secret";
  proofServer.DataDir = dir.Join("data");
  proofServer.Evidence = evidence::New(dir.Join("evidence/proof.jsonl"));
  testing_util::LocalServer proofHTTP(proofServer.Handler());

  // The Relay, as a program.
  std::vector<std::string> args = {
      "relay", "serve", "--upstream", proofHTTP.url("/"),
      "--agent-token-file", dir.Write("agent.token", "agent-secret\r\n"),
      "--relay-token-file", dir.Write("relay.token", " relay-secret\n"),
      "--relay-id", "relay-e2e", "--spool", dir.Join("spool"),
      "--evidence", dir.Join("evidence/relay.jsonl"), "--ignore-environment-proxy"};
  // Appends a --listen address so the same options can start both the Relay and the second Relay
  // that must fail.
  auto listening = [&](const std::string& addr) {
    std::vector<std::string> with = args;
    with.insert(with.end(), {"--listen", addr});
    return with;
  };
  testing_util::ChildProcess relay = testing_util::StartProgram(listening("127.0.0.1:0"));
  int port = relay.ListeningPort();
  ASSERT_NE(port, 0);
  std::string addr = "127.0.0.1:" + std::to_string(port);

  auto options = platform::http::DefaultTransport();
  options.proxy.mode = platform::net::ProxyMode::kNone;
  platform::http::HttpClient client(options);
  platform::http::HttpRequest health;
  health.url = "http://" + addr + "/health";
  auto up = client.Do(platform::Context::Background(), health);
  ASSERT_TRUE(up) << up.error().message();
  EXPECT_EQ(up->body, "{\"role\":\"relay\",\"status\":\"ok\"}\n");

  // The sequence upload an Agent sends: a sealed manifest and its archive.
  model::BatchDraft draft;
  draft.batch_id = "batch-1";
  draft.project_id = "proj-1";
  draft.workload = "denoise";
  model::SequenceItem item;
  item.item_id = "shot-010";
  item.root_id = "renders";
  item.pattern = "f_%04d.exr";
  item.start = 1;
  item.end = 3;
  // Resolves the "renders" root to the temporary folder and builds the sealed manifest for frames
  // 1 to 3.
  auto manifest = roots::Resolve({{"renders", dir.Join("root")}}, draft, item);
  ASSERT_TRUE(manifest) << manifest.error().message();
  // The multipart body holds the manifest field and then the archive. It is built once in memory
  // and sent by both uploads.
  platform::StringWriter body;
  platform::mime::MultipartWriter mw(body);
  ASSERT_TRUE(mw.WriteField("manifest", platform::json::Marshal(model::ToJSON(*manifest)) + "\n"));
  auto payload = mw.CreateFormFile("payload", "shot-010.zip");
  ASSERT_TRUE(payload);
  ASSERT_TRUE(transfer::WriteArchive(**payload, dir.Join("root"), *manifest));
  ASSERT_TRUE(mw.Close());

  // The same upload is sent twice. The first must create the job, and the second must report
  // idempotent_reused=true. The Relay forwards both.
  for (bool reused : {false, true}) {
    SCOPED_TRACE(reused ? "second upload" : "first upload");
    auto request = platform::http::NewRequest("POST", "http://" + addr + "/v1/sequence-uploads");
    ASSERT_TRUE(request);
    request->headers.Set("Authorization", "Bearer agent-secret");
    request->headers.Set("Content-Type", mw.ContentType());
    request->headers.Set("X-Tarnoval-Agent-ID", "agent-1");
    // The transfer id comes from the manifest id, so both uploads carry the same id.
    request->headers.Set("X-Tarnoval-Transfer-ID", "transfer-" + manifest->manifest_id);
    // A new reader per iteration makes each upload read the body from its start.
    platform::StringReader reader(body.data());
    request->body = &reader;  // chunked, as an Agent streams it
    auto answer = client.Do(platform::Context::Background(), *request);
    ASSERT_TRUE(answer) << answer.error().message();
    ASSERT_EQ(answer->status_code, 200) << answer->body;
    EXPECT_EQ(answer->headers.Get("Content-Type"), "application/json");
    auto job = platform::json::Parse(answer->body);
    ASSERT_TRUE(job);
    EXPECT_EQ((*job)["item_id"], "shot-010");
    EXPECT_EQ(job->value("idempotent_reused", false), reused);
  }

  // Without --control-proxy the Relay carries no control calls or parts.
  for (auto [method, path] : {std::pair{"POST", "/edge/agents/attach"},
                              std::pair{"PUT", "/v1/upload-parts/abc"}}) {
    auto request = platform::http::NewRequest(method, "http://" + addr + path);
    ASSERT_TRUE(request);
    request->body_bytes = "{}";
    auto answer = client.Do(platform::Context::Background(), *request);
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(answer->status_code, 404) << path;
  }

  // A second Relay on the same address fails at once.
  CommandResult busy = RunProgram(listening(addr));
  EXPECT_EQ(busy.status, 1);
  EXPECT_NE(busy.err.find("address already in use"), std::string::npos) << busy.err;

  // After a clean stop the spool must be empty, so each spooled upload was removed after
  // forwarding. The Relay's evidence holds spooled then forwarded for each upload, and the proof
  // server logged job_queued twice under this relay id.
  EXPECT_EQ(relay.Stop(), 0);

  EXPECT_TRUE(std::filesystem::is_empty(dir.Join("spool")));
  EXPECT_EQ(evidenceEvents(dir.Join("evidence/relay.jsonl")),
            (std::vector<std::string>{"spooled relay-e2e", "forwarded relay-e2e",
                                      "spooled relay-e2e", "forwarded relay-e2e"}));
  EXPECT_EQ(evidenceEvents(dir.Join("evidence/proof.jsonl")),
            (std::vector<std::string>{"job_queued relay-e2e", "job_queued relay-e2e"}));
}

}  // namespace
