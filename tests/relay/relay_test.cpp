/*
 * Tests the Relay's sequence-upload path end to end. An Agent POSTs a multipart body with its
 * token. The Relay spools that body under SpoolDir, writes a "spooled" evidence line, forwards the
 * body to the scripted upstream with the relay token and its own headers, and passes the answer
 * back. The fixture wraps Handler and counts each upload handler that returns, so a test can wait
 * for that before looking at the spool folder or the evidence file. The cases cover routes, Agent
 * credentials, the body limit, an Agent that leaves mid-body, upstream failures, capped and
 * unfollowed upstream answers, forward time-outs and the removal of leftovers at start.
 */
#include "relay/relay.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "platform/base/crypto.h"
#include "platform/base/io.h"
#include "platform/json/json.h"
#include "testing/local_server.h"
#include "testing/net.h"
#include "testing/recording_writer.h"
#include "testing/scripted_upstream.h"
#include "testing/testing.h"

namespace relay {
namespace {

using namespace std::chrono_literals;
using platform::http::Headers;
using platform::http::Request;
using platform::http::ResponseWriter;

// The token the Agent presents. kRelayToken is what the Relay sends upstream, and an Agent
// presenting kRelayToken is refused.
constexpr char kAgentToken[] = "agent-secret";
constexpr char kRelayToken[] = "relay-secret";
// The Agent's Content-Type, which the forward test expects upstream to receive unchanged.
constexpr char kMultipart[] = "multipart/form-data; boundary=0123abcd";

using testing_util::LocalServer;
using testing_util::RandomBytes;

using Upstream = testing_util::ScriptedUpstream;

// A client with no proxy, so loopback requests go direct. Both the Relay and the tests' own
// requests use it.
platform::http::HttpClient testClient() {
  auto options = platform::http::DefaultTransport();
  options.proxy.mode = platform::net::ProxyMode::kNone;
  return platform::http::HttpClient(options);
}

class RelayTest : public ::testing::Test {
 protected:
  // SpoolDir and the evidence file sit under the temp dir and are not created here. The credential
  // test checks that both are still absent after refused uploads.
  void SetUp() override {
    relay.UpstreamURL = upstream.running.url();
    relay.AgentToken = kAgentToken;
    relay.RelayToken = kRelayToken;
    relay.RelayID = "relay-7";
    relay.SpoolDir = dir.Join("spool");
    relay.Client = testClient();
    relay.Evidence = evidence::New(dir.Join("evidence/relay.jsonl"));
  }

  // Serves relay; counts the sequence-upload handlers that have returned, so
  // tests can look at the spool folder once a handler is done with it.
  void start() {
    // The inner handler runs first and the count is raised after it. Once uploadsDone reaches n,
    // the nth upload handler, including its spool cleanup, has finished.
    auto inner = relay.Handler();
    served = std::make_unique<LocalServer>([this, inner](ResponseWriter& w, Request& r) {
      inner(w, r);
      // Only sequence uploads are counted, so health and other routes leave uploadsDone as it is.
      if (r.path != "/v1/sequence-uploads") return;
      std::lock_guard lock(mu);
      ++uploadsDone;
      cv.notify_all();
    });
  }

  // Waits up to 10 s. n is cumulative over the test, so each case waits for ++n.
  void waitUploadsDone(int n) {
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, 10s, [&] { return uploadsDone >= n; }))
        << "only " << uploadsDone << " of " << n << " upload handlers returned";
  }

  // The error-code form turns a missing spool folder into an empty list instead of an exception.
  std::vector<std::string> spoolFiles() {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(relay.SpoolDir, ec)) {
      names.push_back(e.path().filename().string());
    }
    return names;
  }

  // By default content_length is -1, so the body goes out without a declared length. The redirect
  // test and some body-limit cases pass true.
  platform::http::HttpResponse post(const std::string& body, Headers headers,
                              bool declareLength = false) {
    auto request = platform::http::NewRequest("POST", served->url() + "/v1/sequence-uploads");
    EXPECT_TRUE(request);
    request->headers = std::move(headers);
    platform::StringReader reader(body);
    request->body = &reader;
    request->content_length = declareLength ? static_cast<int64_t>(body.size()) : -1;
    // An 8 MiB read cap, above the 1 MiB the Relay passes on from a 3 MiB upstream answer.
    request->max_response_body = 8 << 20;
    auto answer = client.Do(platform::Context::Background(), *request);
    EXPECT_TRUE(answer) << answer.error().message();
    return answer ? *answer : platform::http::HttpResponse{};
  }

  Headers agentHeaders() {
    Headers h;
    h.Set("Authorization", std::string("Bearer ") + kAgentToken);
    h.Set("Content-Type", kMultipart);
    h.Set("X-Tarnoval-Agent-ID", "agent-1");
    h.Set("X-Tarnoval-Transfer-ID", "transfer-manifest-1");
    return h;
  }

  // Parses one JSON value per newline-ended line and drops "time", so lines can be compared with
  // fixed expectations.
  std::vector<platform::json::Value> evidenceLines() {
    std::vector<platform::json::Value> lines;
    std::string text = testing_util::ReadAll(dir.Join("evidence/relay.jsonl"));
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      auto v = platform::json::Parse(text.substr(start, end - start));
      EXPECT_TRUE(v);
      if (v) {
        v->erase("time");
        lines.push_back(*v);
      }
      start = end + 1;
    }
    return lines;
  }

  testing_util::TempDir dir;
  Upstream upstream;
  Server relay;
  std::unique_ptr<LocalServer> served;
  platform::http::HttpClient client = testClient();
  std::mutex mu;
  std::condition_variable cv;
  int uploadsDone = 0;
};

// Health answers GET and HEAD, and other methods on known paths get 405. The control routes are
// 404 on this handler.
TEST_F(RelayTest, HealthAndRoutes) {
  start();
  struct Case {
    std::string method, path;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/health", 200, "{\"role\":\"relay\",\"status\":\"ok\"}\n"},
      {"HEAD", "/health", 200, ""},
      {"POST", "/health", 405, "Method Not Allowed\n"},
      {"GET", "/v1/sequence-uploads", 405, "Method Not Allowed\n"},
      // The control routes exist only with the control proxy switched on.
      {"POST", "/edge/agents/attach", 404, "404 page not found\n"},
      {"PUT", "/v1/upload-parts/abc", 404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    auto request = platform::http::NewRequest(c.method, served->url() + c.path);
    ASSERT_TRUE(request);
    auto answer = client.Do(platform::Context::Background(), *request);
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(answer->status_code, c.status) << c.method << " " << c.path;
    EXPECT_EQ(answer->body, c.body) << c.method << " " << c.path;
    if (c.status == 200) {
      EXPECT_EQ(answer->headers.Get("Content-Type"), "application/json");
    }
  }
}

// Each case posts a 3 MiB + 17 byte body with no declared length. Upstream must receive it with a
// declared Content-Length and the same SHA-256, which shows the Relay spooled the whole body
// before forwarding.
TEST_F(RelayTest, ForwardsTheSpooledBodyWithHopTwoHeaders) {
  // Trailing slashes on the base still give one "/" before the path.
  relay.UpstreamURL = upstream.running.url() + "//";
  start();
  struct Case {
    std::string name;
    bool withTransferID;
  } cases[] = {{"with transfer ID", true}, {"without transfer ID", false}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string body = RandomBytes((3 << 20) + 17, 1);
    Headers h = agentHeaders();
    // Without this header, upstream still gets X-Tarnoval-Transfer-ID, empty, and the evidence
    // lines have no transfer_id.
    if (!c.withTransferID) h.Del("X-Tarnoval-Transfer-ID");
    h.Set("X-Other", "not passed on");
    auto answer = post(body, h);
    waitUploadsDone(++n);

    EXPECT_EQ(answer.status_code, 200);
    EXPECT_EQ(answer.headers.Get("Content-Type"), "application/json");
    EXPECT_EQ(answer.body, upstream.body);
    EXPECT_TRUE(spoolFiles().empty());

    ASSERT_EQ(upstream.seen.size(), static_cast<size_t>(n));
    const auto& seen = upstream.seen.back();
    std::string sha = platform::Sha256Hex(body);
    EXPECT_EQ(seen.path, "/v1/sequence-uploads");
    EXPECT_EQ(seen.contentLength, std::optional<int64_t>(body.size()));  // not chunked
    EXPECT_EQ(seen.bytes, static_cast<int64_t>(body.size()));
    EXPECT_EQ(seen.sha256, sha);
    EXPECT_EQ(seen.headers.Get("Authorization"), std::string("Bearer ") + kRelayToken);
    // Exactly one Authorization value: the Agent's value is replaced, not added to.
    EXPECT_EQ(seen.headers.Values("Authorization").size(), 1u);
    EXPECT_EQ(seen.headers.Get("Content-Type"), kMultipart);
    EXPECT_TRUE(seen.headers.Has("X-Tarnoval-Transfer-ID"));
    EXPECT_EQ(seen.headers.Get("X-Tarnoval-Transfer-ID"),
              c.withTransferID ? "transfer-manifest-1" : "");
    EXPECT_EQ(seen.headers.Get("X-Tarnoval-Agent-ID"), "agent-1");
    EXPECT_EQ(seen.headers.Get("X-Tarnoval-Relay-ID"), "relay-7");
    EXPECT_EQ(seen.headers.Get("X-Tarnoval-Relay-Body-SHA256"), sha);
    EXPECT_FALSE(seen.headers.Has("X-Other"));

    // Each successful upload adds two evidence lines with the same fields: "spooled", then
    // "forwarded".
    platform::json::Value want = {{"component", "relay"}, {"event", "spooled"}};
    if (c.withTransferID) want["transfer_id"] = "transfer-manifest-1";
    want["bytes"] = body.size();
    want["sha256"] = sha;
    want["agent_id"] = "agent-1";
    want["relay_id"] = "relay-7";
    auto lines = evidenceLines();
    // Two lines per upload, so after n uploads there are 2n.
    ASSERT_EQ(lines.size(), 2u * n);
    EXPECT_EQ(platform::json::Marshal(lines[lines.size() - 2]), platform::json::Marshal(want));
    want["event"] = "forwarded";
    EXPECT_EQ(platform::json::Marshal(lines.back()), platform::json::Marshal(want));
  }
}

// Six malformed or wrong Authorization values all get 401 with a JSON error. Nothing is written:
// no spool folder, no evidence folder, no upstream request.
TEST_F(RelayTest, WrongAgentCredentialTouchesNoDisk) {
  start();
  const std::string token = kAgentToken;
  const std::string cases[] = {"",
                               "bearer " + token,
                               "Bearer" + token,
                               "Bearer  " + token,
                               "Basic " + token,
                               std::string("Bearer ") + kRelayToken};
  int n = 0;
  for (const auto& value : cases) {
    Headers h = agentHeaders();
    if (value.empty()) {
      h.Del("Authorization");
    } else {
      h.Set("Authorization", value);
    }
    auto answer = post("body", h);
    // A refused upload still returns through the wrapper, so it is counted.
    waitUploadsDone(++n);
    EXPECT_EQ(answer.status_code, 401) << value;
    EXPECT_EQ(answer.body, "{\"error\":\"invalid agent credential\"}\n");
  }
  // HTTP/1.1 readers drop a value's trailing white space, so this one is
  // handed to the handler directly.
  testing_util::RecordingWriter w;
  // A hand-built request needs its own context, since no server supplies one.
  Request r;
  r.headers = agentHeaders();
  r.headers.Set("Authorization", "Bearer " + token + " ");
  platform::StringReader body("body");
  r.body = &body;
  r.context = platform::Context::Background();
  // Calling handleUpload directly skips routing and the HTTP reader, so the trailing space reaches
  // the credential check.
  relay.handleUpload(w, r);
  EXPECT_EQ(w.status(), 401);
  EXPECT_EQ(w.body(), "{\"error\":\"invalid agent credential\"}\n");

  // These checks cover both the served cases and the direct call.
  EXPECT_FALSE(std::filesystem::exists(relay.SpoolDir));
  EXPECT_TRUE(upstream.seen.empty());
  EXPECT_FALSE(std::filesystem::exists(dir.Join("evidence")));
}

TEST_F(RelayTest, BodyLimit) {
  // With a 1000-byte limit, exactly 1000 passes and 1001 gets 400, declared or not. So upstream
  // sees two uploads, and no case leaves a spool file.
  relay.MaxUploadBytes = 1000;
  start();
  struct Case {
    size_t size;
    bool declared;
    int status;
  } cases[] = {{1000, true, 200}, {1000, false, 200}, {1001, true, 400}, {1001, false, 400}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + (c.declared ? " declared" : " chunked"));
    auto answer = post(RandomBytes(c.size, 2), agentHeaders(), c.declared);
    waitUploadsDone(++n);
    EXPECT_EQ(answer.status_code, c.status);
    if (c.status == 400) {
      EXPECT_EQ(answer.body, "{\"error\":\"http: request body too large\"}\n");
    }
    EXPECT_TRUE(spoolFiles().empty());
  }
  EXPECT_EQ(upstream.seen.size(), 2u);
}

// The pipe supplies 1 MiB of a declared 64 MiB body, so the Relay is still reading when the Agent
// cancels.
TEST_F(RelayTest, AgentDisconnectMidBodyLeavesNoSpool) {
  start();
  auto ctx = platform::Context::WithCancel(platform::Context::Background());
  platform::Pipe pipe;
  auto request = platform::http::NewRequest("POST", served->url() + "/v1/sequence-uploads");
  ASSERT_TRUE(request);
  request->headers = agentHeaders();
  request->body = &pipe.reader();
  request->content_length = 64 << 20;
  // Closing the pipe's read side lets the writer thread's pending Write end once the client stops
  // reading the body.
  request->close_body = [&] { pipe.CloseRead(); };
  std::thread writer([&] { (void)pipe.Write(RandomBytes(1 << 20, 3)); });
  std::thread agent([&] { (void)client.Do(ctx, *request); });

  // Leave once the Relay is spooling the body.
  bool spooling = testing_util::WaitUntil([&] { return !spoolFiles().empty(); });
  // Cancels before the assert, so both threads are joined even if spooling was never seen.
  ctx->Cancel();
  agent.join();
  writer.join();
  ASSERT_TRUE(spooling) << "the Relay never spooled the body";
  // After the handler returns, the partial spool file is gone. Nothing was forwarded or recorded,
  // not even "spooled".
  waitUploadsDone(1);
  EXPECT_TRUE(spoolFiles().empty());
  EXPECT_TRUE(upstream.seen.empty());
  EXPECT_TRUE(evidenceLines().empty());
}

// A refused port gives 502 with an error that starts with the request description and goes on to
// the cause. An unparseable URL gives 500. Both uploads were spooled first.
TEST_F(RelayTest, UpstreamFailures) {
  testing_util::LoopbackSocket refusing(testing_util::LoopbackSocket::Mode::kRefuse);
  int port = refusing.port();
  struct Case {
    std::string upstreamURL;
    int status;
    std::string errorPrefix;
  } cases[] = {
      {"http://127.0.0.1:" + std::to_string(port), 502,
       "upstream: Post \"http://127.0.0.1:" + std::to_string(port) + "/v1/sequence-uploads\": "},
      {"http://bad host", 500, ""},
  };
  start();
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.upstreamURL);
    relay.UpstreamURL = c.upstreamURL;
    auto answer = post("some body", agentHeaders());
    waitUploadsDone(++n);
    EXPECT_EQ(answer.status_code, c.status);
    auto error = platform::json::Parse(answer.body);
    ASSERT_TRUE(error) << answer.body;
    std::string message = (*error)["error"];
    EXPECT_TRUE(message.starts_with(c.errorPrefix)) << message;
    // The message must hold more than the prefix. For the 500 case the prefix is empty, so only a
    // non-empty message is required.
    EXPECT_GT(message.size(), c.errorPrefix.size());
    EXPECT_TRUE(spoolFiles().empty());
  }
  // Spooled, never forwarded.
  auto lines = evidenceLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["event"], "spooled");
  EXPECT_EQ(lines[1]["event"], "spooled");
}

// Status, Content-Type and body are passed through, and a 3 MiB body is cut to its first 1 MiB.
// Only the 2xx answer, the 201, adds a "forwarded" line.
TEST_F(RelayTest, UpstreamAnswersAreRelayedAndCapped) {
  start();
  std::string big = RandomBytes(3 << 20, 4);
  struct Case {
    int status;
    std::string contentType, body, want;
  } cases[] = {
      {409, "application/json", "{\"error\":\"conflict\"}\n", "{\"error\":\"conflict\"}\n"},
      {500, "text/plain", big, big.substr(0, 1 << 20)},
      {201, "", "made", "made"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    upstream.status = c.status;
    upstream.contentType = c.contentType;
    upstream.body = c.body;
    auto answer = post("payload", agentHeaders());
    waitUploadsDone(++n);
    EXPECT_EQ(answer.status_code, c.status);
    EXPECT_EQ(answer.headers.Get("Content-Type"), c.contentType);
    EXPECT_EQ(answer.body.size(), c.want.size());
    EXPECT_TRUE(answer.body == c.want);
    EXPECT_TRUE(spoolFiles().empty());
  }
  // Only the 2xx answer is recorded as forwarded.
  std::vector<std::string> events;
  for (auto& line : evidenceLines()) events.push_back(line["event"]);
  EXPECT_EQ(events, (std::vector<std::string>{"spooled", "spooled", "spooled", "forwarded"}));
}

// For each redirect status, the Relay answers with that status and body and strips Location.
// Nothing is ever sent to the elsewhere server.
TEST_F(RelayTest, UpstreamRedirectsAreAnswersNotFollowed) {
  // Another server that would take whatever a followed redirect sent it.
  Upstream elsewhere;
  start();
  upstream.location = elsewhere.running.url() + "/v1/sequence-uploads";
  upstream.body = "{\"error\":\"moved\"}\n";
  int n = 0;
  for (int status : {301, 302, 303, 307, 308}) {
    SCOPED_TRACE(status);
    upstream.status = status;
    auto answer = post("payload", agentHeaders(), /*declareLength=*/true);
    waitUploadsDone(++n);
    EXPECT_EQ(answer.status_code, status);
    EXPECT_EQ(answer.headers.Get("Content-Type"), "application/json");
    EXPECT_FALSE(answer.headers.Has("Location"));
    EXPECT_EQ(answer.body, upstream.body);
    EXPECT_TRUE(spoolFiles().empty());
  }
  EXPECT_EQ(upstream.seen.size(), 5u);
  EXPECT_TRUE(elsewhere.seen.empty());
  // Nothing was delivered, so nothing is recorded as forwarded.
  std::vector<std::string> events;
  for (auto& line : evidenceLines()) events.push_back(line["event"]);
  EXPECT_EQ(events, std::vector<std::string>(5, "spooled"));
}

TEST_F(RelayTest, ForwardTimeOutIsAnUpstreamFailure) {
  // The upstream takes the body but never answers until its request ends.
  std::atomic<int> ended = 0;
  // Reads the whole body, then waits on its request context. It only returns early when the
  // Relay's client drops the request.
  LocalServer hanging([&](ResponseWriter& w, Request& r) {
    platform::DiscardWriter sink;
    (void)platform::Copy(sink, *r.body, 64 << 10);
    (void)r.context->WaitFor(30s);
    ++ended;
  });
  relay.UpstreamURL = hanging.url();
  // A 300 ms client time-out makes the forward fail while the Relay is waiting for headers.
  relay.Client = testClient().WithTimeout(300ms);
  start();
  auto answer = post("payload", agentHeaders());
  waitUploadsDone(1);
  EXPECT_EQ(answer.status_code, 502);
  // The exact error: the JSON-escaped request description followed by the client's time-out cause.
  EXPECT_EQ(answer.body, "{\"error\":\"upstream: Post \\\"" + hanging.url() +
                             "/v1/sequence-uploads\\\": context deadline exceeded "
                             "(client time-out while awaiting headers)\"}\n");
  EXPECT_TRUE(spoolFiles().empty());
  // The upstream's request ends with the Relay's.
  EXPECT_TRUE(testing_util::WaitUntil([&] { return ended != 0; }));
  // One ended request means the Relay did not retry the forward.
  EXPECT_EQ(ended, 1);
}

// RemoveLeftovers succeeds on a spool folder that does not exist, and it does not create one.
TEST_F(RelayTest, LeftoversOfACrashedRunAreRemovedAtStart) {
  // Nothing to do for a spool folder that is not there yet.
  EXPECT_TRUE(relay.RemoveLeftovers());
  EXPECT_FALSE(std::filesystem::exists(relay.SpoolDir));

  const std::string random = "0123456789abcdef";
  std::string outside = dir.Write("outside/transfer-" + random + ".multipart", "not the Relay's");
  // As the cases show, only regular files named transfer-<16 hex>.multipart or payload-<16
  // hex>.zip are removed. Other names, a folder with a matching name and a symlink with a matching
  // name all stay.
  for (const std::string& name :
       std::vector<std::string>{"transfer-" + random + ".multipart", "payload-" + random + ".zip",
                                "transfer-1.multipart", "notes.txt", "upload-" + random + ".zip"}) {
    dir.Write("spool/" + name, "x");
  }
  dir.Write("spool/transfer-fedcba9876543210.multipart/inside", "a folder stays");
  // A symlink with a leftover's name, pointing at a file outside the spool. The outside file must
  // keep its contents.
  std::filesystem::create_symlink(outside, relay.SpoolDir + "/transfer-aaaaaaaaaaaaaaaa.multipart");
  ASSERT_TRUE(relay.RemoveLeftovers());
  auto left = spoolFiles();
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"notes.txt", "transfer-1.multipart",
                                            "transfer-aaaaaaaaaaaaaaaa.multipart",
                                            "transfer-fedcba9876543210.multipart",
                                            "upload-" + random + ".zip"}));
  EXPECT_EQ(testing_util::ReadAll(outside), "not the Relay's");

  // A spool path that is a file could never take an upload.
  relay.SpoolDir = dir.Write("spool-file", "x");
  auto failed = relay.RemoveLeftovers();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "remove leftovers: open " + relay.SpoolDir + ": not a directory");
}

}  // namespace
}  // namespace relay
