// Faults around the program's servers, on real processes over loopback: a
// Relay or a proof control plane killed mid-transfer and restarted, a spool
// folder that fills up, and upstreams that fail, hang or redirect.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "model/records.h"
#include "platform/base/crypto.h"
#include "platform/base/io.h"
#include "platform/http/client.h"
#include "platform/http/server.h"
#include "platform/json/json.h"
#include "platform/mime/multipart.h"
#include "roots/resolve.h"
#include "testing/testing.h"
#include "transfer/archive.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::http::Request;
using platform::http::ResponseWriter;
using testing_util::CommandResult;
using testing_util::RunProgram;

// SetUp writes both tokens into files with a trailing newline. headers() sends kAgentToken as the
// Agent's bearer token, or kRelayToken when toProof is set, which is the hop a Relay makes to the
// proof control plane.
constexpr char kAgentToken[] = "agent-secret";
constexpr char kRelayToken[] = "relay-secret";

// Polls until done() holds, for at most limit; whether it came to hold.
bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  // Checks every 20 ms until the deadline. The last check after the loop still counts a condition
  // that came true during the final sleep, and it means a zero limit calls done() once.
  for (auto end = std::chrono::steady_clock::now() + limit;
       std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(20ms)) {
    if (done()) return true;
  }
  return done();
}

// The error_code overload makes a missing or unreadable folder give an empty list instead of
// throwing. The names are sorted so tests can compare them with fixed vectors and index them by
// position.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// One server of the program with its standard error in a file; started on
// a port the system picks and restarted on that same port, killed with the
// object.
class ServerProcess {
 public:
  // The process starts at once. The first Start also fixes the port that every later restart
  // reuses.
  ServerProcess(std::vector<std::string> args, std::string errPath)
      : args_(std::move(args)), errPath_(std::move(errPath)) {
    Start();
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  void Start() {
    testing_util::ChildOptions options;
    options.err = testing_util::Stream::File(errPath_);
    child_.emplace(testing_util::StartProgram(args_, options));
    if (port_ > 0) return;
    port_ = child_->ListeningPort();
    auto listen = std::find(args_.begin(), args_.end(), "--listen");
    if (listen != args_.end() && port_ > 0) *std::next(listen) = "127.0.0.1:" + std::to_string(port_);
  }
  // SIGKILL: the process gets no chance to clean up.
  void Kill() { child_.reset(); }
  // This is false after Kill, because child_ is then empty.
  bool Running() { return child_ && child_->Running(); }
  std::string Err() const { return testing_util::ReadAll(errPath_); }
  // It is built from port_, so it is the same before and after a restart.
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  std::vector<std::string> args_;
  std::string errPath_;
  int port_ = 0;
  // Optional so that Kill can destroy the process object and Start can put a new one in its place.
  std::optional<testing_util::ChildProcess> child_;
};

// The proxy is turned off so that loopback requests never go through a proxy from the environment.
platform::http::HttpClient loopbackClient() {
  auto options = platform::http::DefaultTransport();
  options.proxy.mode = platform::net::ProxyMode::kNone;
  options.timeout = 60s;
  return platform::http::HttpClient(options);
}

// The predicate also returns true once the server has exited, so a crash ends the wait early. The
// two asserts then tell an exit, shown with its standard error, apart from a timeout. A fatal
// assert here only leaves this helper, which is why callers wrap it in ASSERT_NO_FATAL_FAILURE.
void waitHealthy(ServerProcess& server, const std::string& url) {
  bool healthy = waitFor([&] {
    if (!server.Running()) return true;
    platform::http::HttpRequest health;
    health.url = url + "/health";
    auto answer = loopbackClient().Do(platform::Context::Background(), health);
    return answer && answer->status_code == 200;
  });
  ASSERT_TRUE(server.Running()) << server.Err();
  ASSERT_TRUE(healthy) << url << " did not become healthy";
}

// A sequence upload body as an Agent sends it.
struct Upload {
  std::string body;
  std::string contentType;
};

// A client that sends a request's head and the start of its body, then
// holds the connection open until it goes away.
class PartialSender {
 public:
  // The port is the text after the last colon, so url must end in ":port" with no path. Failures
  // are EXPECTs, so the object exists even when connecting fails. MSG_NOSIGNAL keeps a send to a
  // closed peer from raising SIGPIPE in the test process.
  PartialSender(const std::string& url, const std::string& head, const std::string& start) {
    auto colon = url.rfind(':');
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(std::stoi(url.substr(colon + 1))));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    std::string data = head + start;
    EXPECT_EQ(::send(fd_, data.data(), data.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(data.size()));
  }
  // Closing ends the connection partway through the promised body; this is the server's cue that
  // the sender went away.
  ~PartialSender() { ::close(fd_); }
  PartialSender(const PartialSender&) = delete;
  PartialSender& operator=(const PartialSender&) = delete;

 private:
  int fd_ = -1;
};

// Frames, tokens, and the commands to run a proof control plane and a
// Relay in front of it (or of another upstream) on free loopback ports.
class ServerFaults : public ::testing::Test {
 protected:
  // Writes f_0001.exr to f_0003.exr with random content that grows with i. These match the pattern
  // and the range 1 to 3 that upload() resolves.
  void SetUp() override {
    for (int i = 1; i <= 3; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "root/f_%04d.exr", i);
      dir_.Write(name, platform::RandomHex(50000 * i));
    }
    dir_.Write("agent.token", std::string(kAgentToken) + "\n");
    dir_.Write("relay.token", std::string(kRelayToken) + "\n");
    // The folder must exist even when no Relay runs, because verify passes it to proof verify.
    fs::create_directories(spoolDir());  // proof verify looks at it in every test
  }

  // The port is bound to 0 and the chosen port is read back after the constructor. A failed health
  // wait leaves only this function, so tests wrap it in ASSERT_NO_FATAL_FAILURE.
  void startProof() {
    proof_ = std::make_unique<ServerProcess>(
        std::vector<std::string>{"proof", "serve", "--listen", "127.0.0.1:0",
                                 "--relay-token-file", dir_.Join("relay.token"), "--data-dir",
                                 dataDir()},
        dir_.Join("proof.err"));
    proofURL_ = proof_->url();
    waitHealthy(*proof_, proofURL_);
  }

  // The Relay accepts Agents with the agent token, authenticates upstream with the relay token,
  // spools bodies into spoolDir() and logs events to relay.jsonl, which relayEvents reads.
  void startRelay(const std::string& upstream) {
    relay_ = std::make_unique<ServerProcess>(
        std::vector<std::string>{"relay", "serve", "--listen", "127.0.0.1:0", "--upstream",
                                 upstream, "--agent-token-file", dir_.Join("agent.token"),
                                 "--relay-token-file", dir_.Join("relay.token"), "--relay-id",
                                 "relay-1", "--spool", spoolDir(), "--evidence",
                                 dir_.Join("relay.jsonl"), "--ignore-environment-proxy"},
        dir_.Join("relay.err"));
    relayURL_ = relay_->url();
    waitHealthy(*relay_, relayURL_);
  }

  // The multipart body has a "manifest" field holding the resolved manifest as JSON plus a
  // newline. It also has a "payload" file part, item.zip, with the archive of the three frames.
  // Only the item ID changes between calls.
  Upload upload(const std::string& item) {
    model::BatchDraft draft;
    draft.batch_id = "batch-1";
    draft.project_id = "proj-1";
    draft.workload = "denoise";
    model::SequenceItem it;
    it.item_id = item;
    it.root_id = "renders";
    it.pattern = "f_%04d.exr";
    it.start = 1;
    it.end = 3;
    // Grants root ID "renders" as the root folder of the temp directory. A resolve failure is only
    // an EXPECT, and the later dereferences assume it succeeded.
    auto manifest = roots::Resolve({{"renders", dir_.Join("root")}}, draft, it);
    EXPECT_TRUE(manifest) << manifest.error().message();
    platform::StringWriter body;
    platform::mime::MultipartWriter mw(body);
    std::string manifestText = platform::json::Marshal(model::ToJSON(*manifest)) + "\n";
    EXPECT_TRUE(mw.WriteField("manifest", manifestText));
    auto payload = mw.CreateFormFile("payload", item + ".zip");
    EXPECT_TRUE(payload);
    EXPECT_TRUE(transfer::WriteArchive(**payload, dir_.Join("root"), *manifest));
    EXPECT_TRUE(mw.Close());
    return {body.data(), mw.ContentType()};
  }

  // The headers an Agent sends to the Relay, or with toProof those a Relay
  // sends to the proof control plane.
  static platform::http::Headers headers(const Upload& u, bool toProof) {
    platform::http::Headers h;
    h.Set("Authorization", std::string("Bearer ") + (toProof ? kRelayToken : kAgentToken));
    h.Set("Content-Type", u.contentType);
    h.Set("X-Tarnoval-Agent-ID", "agent-1");
    h.Set("X-Tarnoval-Transfer-ID", "transfer-1");
    // Only the Relay-to-proof hop carries a SHA-256 of the exact body bytes.
    if (toProof) h.Set("X-Tarnoval-Relay-Body-SHA256", platform::Sha256Hex(u.body));
    return h;
  }

  // On a transport error the test fails non-fatally and gets an empty HttpResponse, so the
  // callers' status checks fail instead of crashing.
  static platform::http::HttpResponse post(const std::string& url, const Upload& u, bool toProof,
                                           const platform::ContextPtr& ctx =
                                               platform::Context::Background()) {
    auto request = platform::http::NewRequest("POST", url + "/v1/sequence-uploads");
    EXPECT_TRUE(request);
    request->headers = headers(u, toProof);
    request->body_bytes = u.body;
    auto answer = loopbackClient().Do(ctx, *request);
    EXPECT_TRUE(answer) << answer.error().message();
    return answer ? *answer : platform::http::HttpResponse{};
  }

  // Sends the head and the first half of an upload and keeps the
  // connection open, as a transfer still in progress.
  static std::unique_ptr<PartialSender> startSending(const std::string& url, const Upload& u,
                                                     bool toProof) {
    // The Host value is arbitrary. The headers come from headers(), so a partial request is
    // authenticated just like a full one.
    std::string head = "POST /v1/sequence-uploads HTTP/1.1\r\nHost: x\r\n";
    platform::http::Headers h = headers(u, toProof);
    for (const auto& [name, value] : h.fields()) {
      head += name + ": " + value + "\r\n";
    }
    // Content-Length announces the whole body while only half is sent. The server keeps waiting
    // for the rest until the connection closes.
    head += "Content-Length: " + std::to_string(u.body.size()) + "\r\n\r\n";
    return std::make_unique<PartialSender>(url, head, u.body.substr(0, u.body.size() / 2));
  }

  // Runs proof verify against the running control plane, with the expected job count and the
  // object and spool folders to check.
  CommandResult verify(int jobs) {
    return RunProgram({"proof", "verify", "--url", proofURL_, "--expected-jobs",
                       std::to_string(jobs), "--object-dir", objectDir(), "--spool-dir",
                       spoolDir()});
  }

  // The events of the Relay's evidence log, in order.
  std::vector<std::string> relayEvents() {
    // Each newline-ended line is parsed as JSON. A line without an "event" member adds an empty
    // string.
    std::vector<std::string> events;
    std::string text = testing_util::ReadAll(dir_.Join("relay.jsonl"));
    for (size_t start = 0; start < text.size();) {
      size_t end = text.find('\n', start);
      auto line = platform::json::Parse(text.substr(start, end - start));
      EXPECT_TRUE(line) << text;
      if (line) events.push_back(line->value("event", ""));
      start = end + 1;
    }
    return events;
  }

  std::string dataDir() const { return dir_.Join("proof-data"); }
  std::string objectDir() const { return dir_.Join("proof-data/objects"); }
  std::string spoolDir() const { return dir_.Join("spool"); }

  // Declared before proof_ and relay_, so it is destroyed after them: the server processes are
  // killed before dir_ goes.
  testing_util::TempDir dir_;
  std::string proofURL_, relayURL_;
  std::unique_ptr<ServerProcess> proof_, relay_;
};

TEST_F(ServerFaults, RelayKilledMidUploadLeavesNothingAfterRestart) {
  ASSERT_NO_FATAL_FAILURE(startProof());
  ASSERT_NO_FATAL_FAILURE(startRelay(proofURL_));

  {
    // The sender is destroyed after Kill, at the end of this block. The Relay never sees the Agent
    // leave, so the half-spooled file can only be dealt with at restart.
    auto sending = startSending(relayURL_, upload("shot-010"), false);
    ASSERT_TRUE(waitFor([&] { return !entries(spoolDir()).empty(); }));
    relay_->Kill();
  }
  ASSERT_EQ(entries(spoolDir()).size(), 1u);  // what the crash left

  // Restarts on the same port, so relayURL_ still reaches it.
  relay_->Start();
  ASSERT_NO_FATAL_FAILURE(waitHealthy(*relay_, relayURL_));
  // Startup removed the leftover spool file.
  EXPECT_EQ(entries(spoolDir()), std::vector<std::string>{});

  // The same item can still be sent in full after the crash, and it produces exactly one job.
  auto answer = post(relayURL_, upload("shot-010"), false);
  EXPECT_EQ(answer.status_code, 200) << answer.body;
  ASSERT_TRUE(waitFor([&] { return entries(spoolDir()).empty(); }));
  CommandResult verified = verify(1);
  EXPECT_EQ(verified.status, 0) << verified.err;
}

TEST_F(ServerFaults, ProofServerKilledMidStoreKeepsItsStore) {
  ASSERT_NO_FATAL_FAILURE(startProof());
  // Posts straight to the proof control plane with the relay token, as a Relay would. jobs.json is
  // copied right after, to compare after the restart.
  auto held = post(proofURL_, upload("shot-010"), true);
  ASSERT_EQ(held.status_code, 200) << held.body;
  std::string heldArchive = model::StableJobID("batch-1", "shot-010") + ".zip";
  std::string jobs = testing_util::ReadAll(dataDir() + "/jobs.json");

  {
    auto sending = startSending(proofURL_, upload("shot-020"), true);
    // Two entries: shot-010's stored archive plus the upload-... file being written for shot-020.
    ASSERT_TRUE(waitFor([&] { return entries(objectDir()).size() == 2; }));
    proof_->Kill();
  }
  // A kill between placing an archive and saving the state that names it
  // leaves the archive alone; made here, as that moment cannot be hit from
  // outside.
  std::string unnamed = model::StableJobID("batch-1", "shot-030") + ".zip";
  // The copy gives shot-030's future archive name to a file that jobs.json does not name.
  fs::copy_file(objectDir() + "/" + heldArchive, objectDir() + "/" + unnamed);
  auto left = entries(objectDir());  // sorted: job-..., job-..., upload-...
  ASSERT_EQ(left.size(), 3u);
  EXPECT_TRUE(left[2].starts_with("upload-")) << left[2];

  // Same port as before the kill.
  proof_->Start();
  ASSERT_NO_FATAL_FAILURE(waitHealthy(*proof_, proofURL_));
  // Restart removed both the partial upload and the archive that no saved state names, and left
  // jobs.json unchanged.
  EXPECT_EQ(entries(objectDir()), std::vector<std::string>{heldArchive});
  EXPECT_EQ(testing_util::ReadAll(dataDir() + "/jobs.json"), jobs);
  CommandResult intact = verify(1);
  EXPECT_EQ(intact.status, 0) << intact.err;

  // shot-030 stores normally even though an orphan archive once held its name. verify(3) then
  // counts shot-010, shot-020 and shot-030.
  for (const char* item : {"shot-020", "shot-030"}) {
    auto next = post(proofURL_, upload(item), true);
    EXPECT_EQ(next.status_code, 200) << next.body;
  }
  CommandResult after = verify(3);
  EXPECT_EQ(after.status, 0) << after.err;
}

// An 8 MiB file system mounted over a folder, unmounted with the object.
class SmallMount {
 public:
  // A failed mount is only recorded, so the test can skip instead of failing. mode=0700 limits the
  // folder to its owner.
  explicit SmallMount(const std::string& path) : path_(path) {
    fs::create_directories(path);
    mounted_ = ::mount("tmpfs", path.c_str(), "tmpfs", 0, "size=8m,mode=0700") == 0;
  }
  ~SmallMount() {
    // MNT_DETACH unmounts even if the folder is still in use.
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

 private:
  std::string path_;
  bool mounted_ = false;
};

TEST_F(ServerFaults, FullSpoolIsRefusedAndLeavesRoomForTheNextUpload) {
  // mount needs root, so the test skips otherwise.
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  SmallMount spool(spoolDir());
  if (!spool.mounted()) GTEST_SKIP() << "cannot mount tmpfs here";
  ASSERT_NO_FATAL_FAILURE(startProof());
  ASSERT_NO_FATAL_FAILURE(startRelay(proofURL_));

  Upload tooBig = upload("shot-010");
  // 12 << 20 is 12582912 bytes, 12 MiB, more than the 8 MiB mount can hold. The spool write fails
  // before anything is forwarded.
  tooBig.body += std::string(12 << 20, 'x');  // never reaches the upstream
  auto refused = post(relayURL_, tooBig, false);
  EXPECT_EQ(refused.status_code, 400);
  auto error = platform::json::Parse(refused.body);
  ASSERT_TRUE(error) << refused.body;
  std::string message = (*error)["error"];
  // The error names the spool file being written, transfer-...multipart, followed by the system's
  // message.
  EXPECT_TRUE(message.starts_with("write " + spoolDir() + "/transfer-")) << message;
  EXPECT_TRUE(message.ends_with(".multipart: no space left on device")) << message;
  // The partial spool file is removed after the refusal.
  EXPECT_TRUE(waitFor([&] { return entries(spoolDir()).empty(); }));

  // The same item without the padding fits, so the full spool left no space taken.
  auto answer = post(relayURL_, upload("shot-010"), false);
  EXPECT_EQ(answer.status_code, 200) << answer.body;
  EXPECT_TRUE(waitFor([&] { return entries(spoolDir()).empty(); }));
  CommandResult verified = verify(1);
  EXPECT_EQ(verified.status, 0) << verified.err;
  // The refused upload added no event; only the second upload was logged.
  EXPECT_EQ(relayEvents(), (std::vector<std::string>{"spooled", "forwarded"}));
}

// An upstream in this process that answers as told, records which requests
// reached it, and can hang until the Relay gives up on it.
struct FakeUpstream {
  FakeUpstream()
      : server([this] {
          platform::http::ServerConfig c;
          c.addr = "127.0.0.1:0";
          c.handler = [this](ResponseWriter& w, Request& r) { handle(w, r); };
          return c;
        }()) {
    EXPECT_TRUE(server.Start());
  }

  // The body is drained before answering, and requests is counted after that. When hanging,
  // arrived is signalled once and the handler waits up to 30 s on the request's context, storing
  // the result in cancelled. A promise can be set only once, so hang must be off before any second
  // request arrives.
  void handle(ResponseWriter& w, Request& r) {
    platform::DiscardWriter sink;
    (void)platform::Copy(sink, *r.body, 64 << 10);
    ++requests;
    if (hang) {
      arrived.set_value();
      cancelled = r.context->WaitFor(30s);
      return;
    }
    w.headers().Set("Content-Type", "application/json");
    if (!location.empty()) w.headers().Set("Location", location);
    w.WriteHeader(status);
    (void)w.Write(body);
  }
  std::string url() const { return "http://" + server.Addr(); }

  // Atomic because the server thread updates it while the test thread reads it. status, body and
  // location are plain because the test changes them only between requests.
  std::atomic<int> requests = 0;
  int status = 200;
  std::string body = "{\"job_id\":\"job-1\"}\n";
  std::string location;
  std::atomic<bool> hang = false;
  std::promise<void> arrived;
  std::atomic<bool> cancelled = false;
  // Declared last, so it is destroyed first: the server stops before the fields its handler uses
  // are destroyed.
  platform::http::Server server;
};

// Each upstream answer comes back unchanged in status, Content-Type and body, but without
// Location. elsewhere staying at 0 requests shows the Relay followed no redirect, 302 or 307
// alike.
TEST_F(ServerFaults, UpstreamRefusalsAndRedirectsAreRelayedAsAnswers) {
  FakeUpstream upstream, elsewhere;
  ASSERT_NO_FATAL_FAILURE(startRelay(upstream.url()));
  struct Case {
    int status;
    std::string location;
  } cases[] = {
      {503, ""},
      {302, elsewhere.url() + "/v1/sequence-uploads"},
      {307, elsewhere.url() + "/v1/sequence-uploads"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    upstream.status = c.status;
    upstream.location = c.location;
    upstream.body = "{\"error\":\"answer " + std::to_string(c.status) + "\"}\n";
    auto answer = post(relayURL_, upload("shot-010"), false);
    EXPECT_EQ(answer.status_code, c.status);
    EXPECT_EQ(answer.headers.Get("Content-Type"), "application/json");
    EXPECT_FALSE(answer.headers.Has("Location"));
    EXPECT_EQ(answer.body, upstream.body);
    // Each answer, even a refusal, ends with the spooled body removed.
    EXPECT_TRUE(waitFor([&] { return entries(spoolDir()).empty(); }));
  }
  EXPECT_EQ(upstream.requests, 3);
  EXPECT_EQ(elsewhere.requests, 0);
  // None of them delivered anything.
  EXPECT_EQ(relayEvents(), std::vector<std::string>(3, "spooled"));
}

// The Agent's request runs on its own thread with a cancellable context, so the test can leave
// while the upstream hangs.
TEST_F(ServerFaults, AgentLeavingAHangingForwardEndsIt) {
  FakeUpstream upstream;
  upstream.hang = true;
  ASSERT_NO_FATAL_FAILURE(startRelay(upstream.url()));

  auto ctx = platform::Context::WithCancel(platform::Context::Background());
  auto agent = std::async(std::launch::async, [&] {
    auto request = platform::http::NewRequest("POST", relayURL_ + "/v1/sequence-uploads");
    Upload u = upload("shot-010");
    request->headers = headers(u, false);
    request->body_bytes = u.body;
    return loopbackClient().Do(ctx, *request);
  });
  // The upstream has now received the forward and is hanging inside it.
  ASSERT_EQ(upstream.arrived.get_future().wait_for(20s), std::future_status::ready);
  ctx->Cancel();  // the Agent goes away while the upstream hangs
  auto left = agent.get();
  ASSERT_FALSE(left);
  // The Agent's own call ends with the cancellation, not with an answer.
  EXPECT_EQ(left.error().message(), "context canceled");

  // The Relay drops its forward, and with it the spooled body.
  EXPECT_TRUE(waitFor([&] { return upstream.cancelled.load(); }));
  EXPECT_TRUE(waitFor([&] { return entries(spoolDir()).empty(); }));

  // Turned off before the next request so the handler answers normally instead of setting arrived
  // a second time.
  upstream.hang = false;
  auto answer = post(relayURL_, upload("shot-010"), false);
  EXPECT_EQ(answer.status_code, 200) << answer.body;
  // The dropped forward logged only its spooling; the Relay kept running and forwards the next
  // upload.
  EXPECT_EQ(relayEvents(), (std::vector<std::string>{"spooled", "spooled", "forwarded"}));
  EXPECT_TRUE(relay_->Running());
}

}  // namespace
