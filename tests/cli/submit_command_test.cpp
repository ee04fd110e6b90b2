// agent submit through the built program, against a stub Relay.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/base/io.h"
#include "platform/json/json.h"
#include "testing/local_server.h"
#include "testing/testing.h"

namespace {

using testing_util::RunProgram;

// The exact standard error when required options are missing. Here that is caused by leaving out
// --root.
const std::string kRequired =
    "tarnoval-edge: --batch, --relay-url, --token-file, --agent-id, and at least one --root are "
    "required\n";

// Takes every body whole and answers with a numbered job.
class StubRelay {
 public:
  // paths_ is guarded by mu_ because the handler runs on the server's thread while the test reads
  // paths(). n counts this request too, so jobs are numbered job-1, job-2 in order of arrival. A
  // body that could not be read gets 400.
  StubRelay() {
    auto handler = [this](platform::http::ResponseWriter& w, platform::http::Request& r) {
      platform::DiscardWriter sink;
      auto copied = platform::Copy(sink, *r.body);
      int n;
      {
        std::lock_guard lock(mu_);
        paths_.push_back(r.path);
        n = static_cast<int>(paths_.size());
      }
      w.headers().Set("Content-Type", "application/json");
      w.WriteHeader(copied ? 200 : 400);
      (void)w.Write("{\"job_id\":\"job-" + std::to_string(n) + "\",\"state\":\"queued\"}\n");
    };
    server_ = std::make_unique<testing_util::LocalServer>(handler);
  }
  std::string URL() const { return server_->url(); }
  std::vector<std::string> paths() const {
    std::lock_guard lock(mu_);
    return paths_;
  }

 private:
  // mutable so that the const paths() can lock it.
  mutable std::mutex mu_;
  std::vector<std::string> paths_;
  // Declared last, so the server is destroyed before mu_ and paths_.
  std::unique_ptr<testing_util::LocalServer> server_;
};

class SubmitCommandTest : public ::testing::Test {
 protected:
  SubmitCommandTest() {
    dir_.Write("frames/f_0001.bin", "one");
    dir_.Write("frames/f_0002.bin", "two");
    dir_.Write("token", "agent-token\r\n");
  }

  // A draft of the given root IDs, one item each.
  std::string draft(const std::vector<std::string>& root_ids) const {
    // Item i+1 uses root_ids[i] with frames 1 to 2 of f_%04d.bin. Every call overwrites draft.json
    // and returns its path.
    platform::json::Value items = platform::json::Value::array();
    for (size_t i = 0; i < root_ids.size(); ++i) {
      items.push_back({{"item_id", "item-" + std::to_string(i + 1)},
                       {"root_id", root_ids[i]},
                       {"pattern", "f_%04d.bin"},
                       {"start", 1},
                       {"end", 2}});
    }
    platform::json::Value d = {
        {"batch_id", "batch-1"}, {"project_id", "p"}, {"workload", "w"}, {"items", items}};
    return dir_.Write("draft.json", platform::json::Marshal(d));
  }

  // Every required option except --root; extra is appended after them.
  std::vector<std::string> args(const std::string& relay_url, const std::string& draft_path,
                                std::vector<std::string> extra = {}) const {
    std::vector<std::string> a = {"agent",        "submit",   "--batch",      draft_path,
                                  "--relay-url",  relay_url,  "--token-file", dir_.Join("token"),
                                  "--agent-id",   "agent-7"};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  // Grants root "main" in the root_id=/absolute/path form that the option needs.
  std::string rootArg() const { return "--root=main=" + dir_.Join("frames"); }

  testing_util::TempDir dir_;
  StubRelay relay_;
};

TEST_F(SubmitCommandTest, RefusesBadOptionsBeforeAnyRequest) {
  auto no_root = RunProgram(args(relay_.URL(), draft({"main"})));
  EXPECT_EQ(no_root.status, 1);
  EXPECT_EQ(no_root.out, "");
  EXPECT_EQ(no_root.err, kRequired);

  auto bad_root = RunProgram(args(relay_.URL(), draft({"main"}), {"--root", "main"}));
  EXPECT_EQ(bad_root.status, 1);
  EXPECT_EQ(bad_root.out, "");
  EXPECT_EQ(bad_root.err, "tarnoval-edge: root grant \"main\" must use root_id=/absolute/path\n");

  // Both refusals happened before anything reached the stub.
  EXPECT_TRUE(relay_.paths().empty());
}

TEST_F(SubmitCommandTest, OneFailedItemOfThreeAfterTheFullResult) {
  std::string result = dir_.Join("out/nested/result.json");
  // The extra slashes after the Relay URL still give the single path /v1/sequence-uploads. The
  // "elsewhere" item is not granted, so only items 1 and 3 are sent, and item 3 gets job-2.
  auto r = RunProgram(args(relay_.URL() + "///", draft({"main", "elsewhere", "main"}),
                           {rootArg(), "--result", result, "--evidence-dir", dir_.Join("ev")}));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "tarnoval-edge: 1 of 3 sequence items failed\n");  // nothing else: no terminal
  EXPECT_EQ(relay_.paths(), (std::vector<std::string>{"/v1/sequence-uploads", "/v1/sequence-uploads"}));

  // The result file holds the same JSON as standard output, without its final newline, indented by
  // two spaces.
  EXPECT_EQ(testing_util::ReadAll(result) + "\n", r.out);
  auto parsed = platform::json::Parse(r.out);
  ASSERT_TRUE(parsed) << r.out;
  EXPECT_EQ((*parsed)["items"][1]["error"], "root \"elsewhere\" is not granted to this agent");
  EXPECT_EQ((*parsed)["items"][2]["job"]["job_id"], "job-2");
  EXPECT_NE(r.out.find("\n  \"items\": [\n    {\n      \"item_id\": \"item-1\""), std::string::npos);

  struct stat st {};
  ASSERT_EQ(::stat(result.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir_.Join("out/nested").c_str(), &st), 0);
  // umask can only be read by setting it, so it is set and then restored. The nested folder's
  // expected mode is 0750 minus the mask.
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0750u & ~mask);
  auto evidence = testing_util::ReadAll(dir_.Join("ev/evidence.jsonl"));
  // Two evidence lines, one for each item that was sent.
  EXPECT_EQ(std::count(evidence.begin(), evidence.end(), '\n'), 2);
}

TEST_F(SubmitCommandTest, AllItemsSentIsSuccess) {
  // A single trailing slash is accepted too.
  auto r = RunProgram(args(relay_.URL() + "/", draft({"main", "main"}), {rootArg()}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(relay_.paths().size(), 2u);
  EXPECT_TRUE(r.out.ends_with("}\n"));
}

// A draft nesting past the bound fails as a bad document before any request,
// however deep; at the bound it is sent. An item's arguments start at level 5.
TEST_F(SubmitCommandTest, DeepDraftFailsBeforeAnyRequest) {
  using testing_util::NestedJSON;
  // Inserts "arguments":{"x":deep} before the first "item_id", so the nesting sits in item 1.
  auto withArguments = [&](const std::string& deep) {
    std::string text = testing_util::ReadAll(draft({"main"}));
    text.insert(text.find("\"item_id\""), "\"arguments\":{\"x\":" + deep + "},");
    return dir_.Write("draft.json", text);
  };
  const std::string tooDeep = "tarnoval-edge: json: nesting deeper than 64 levels\n";
  struct Case {
    std::string name;
    std::string deep;
    std::string err;  // "" when sent
  } cases[] = {
      {"at the bound", NestedJSON(60), ""},
      {"past the bound", NestedJSON(61), tooDeep},
      {"40000 levels", NestedJSON(40000), tooDeep},
      {"100000 levels never closed", NestedJSON(100000, false, true), tooDeep},
  };
  // Counts expected uploads. Only a case with no error adds one, so every refused draft leaves the
  // stub's count unchanged.
  size_t sent = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = RunProgram(args(relay_.URL(), withArguments(c.deep), {rootArg()}));
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.err.empty() ? 0 : 1);
    if (c.err.empty()) ++sent;
    EXPECT_EQ(relay_.paths().size(), sent);
  }
}

TEST_F(SubmitCommandTest, ShowsProgressOnATerminalOnly) {
  std::string result = dir_.Join("result.json");
  auto r = testing_util::RunProgram(
      args(relay_.URL(), draft({"main", "elsewhere"}), {rootArg(), "--result", result}), {},
      /*stderr_on_terminal=*/true);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, testing_util::ReadAll(result) + "\n");  // standard output stays the result
  EXPECT_NE(r.err.find("\ritem-1: job_created job-1"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("\ritem-2: failed: root \"elsewhere\" is not granted to this agent"),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(r.err.ends_with("tarnoval-edge: 1 of 2 sequence items failed\r\n")) << r.err;
}

}  // namespace
