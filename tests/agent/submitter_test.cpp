/*
 * Tests the agent's submitter end to end against a local relay that parses each multipart body the
 * way a receiver would, keeps the payload on disk, and checks the manifest's seal and the archive
 * against it. StubRelay records each request as an Upload and replies through a pluggable Answer.
 * RecordingProgress observes a submission through the Progress hooks, and SwappingProgress
 * disturbs one through them. The fixture writes frame files, builds items and drafts, and resolves
 * manifests the way the submitter does, so tests can compare what was sent. Draft loading and the
 * evidence path are checked at the end.
 */
#include "agent/submitter.h"

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "evidence/writer.h"
#include "platform/base/context.h"
#include "platform/os/file.h"
#include "platform/json/json.h"
#include "platform/mime/media_type.h"
#include "platform/mime/multipart.h"
#include "roots/resolve.h"
#include "testing/local_server.h"
#include "testing/net.h"
#include "testing/testing.h"
#include "transfer/archive.h"

namespace agent {
namespace {

using platform::http::Request;
using platform::http::ResponseWriter;

// What the stub Relay saw of one sequence upload.
struct Upload {
  std::string method;
  std::string path;
  platform::http::Headers headers;
  // Empty when the request announced no length, as with a streamed body.
  std::optional<int64_t> content_length;
  std::string manifest_text;  // the manifest part as sent
  std::string payload_name;   // the payload part's file name
  std::string payload_path;   // where the payload part was kept
  // Set only once the manifest text has decoded.
  std::optional<model::SequenceManifest> manifest;
  std::string problem;  // first failure reading or verifying the body; "" when sound
  // Checksum of the stored payload, filled only when every check passed.
  transfer::FileChecksum package;
};

using Answer = std::function<void(ResponseWriter&, const Upload&)>;

void answerJSON(ResponseWriter& w, int status, const std::string& body) {
  w.headers().Set("Content-Type", "application/json");
  w.headers().Set("Content-Length", std::to_string(body.size()));  // complete at a flush
  w.WriteHeader(status);
  (void)w.Write(body);
}

model::Job jobFor(const Upload& u, bool reused = false) {
  model::Job j;
  // Reads through u.manifest, so only uploads whose manifest decoded may be passed here; the job
  // id depends only on batch and item.
  j.job_id = model::StableJobID(u.manifest->batch_id, u.manifest->item_id);
  j.batch_id = u.manifest->batch_id;
  j.item_id = u.manifest->item_id;
  j.manifest_id = u.manifest->manifest_id;
  j.project_id = u.manifest->project_id;
  j.workload = u.manifest->workload;
  // The package fields echo what the relay computed, so tests can compare them with the job the
  // submitter returns.
  j.package_sha256 = u.package.sha256;
  j.package_bytes = u.package.bytes;
  j.state = "queued";
  j.idempotent_reused = reused;
  return j;
}

// Answers a sound upload with a new job, anything else with 400.
void answerJob(ResponseWriter& w, const Upload& u) {
  // The first problem recorded becomes the error body.
  if (!u.problem.empty()) {
    answerJSON(w, 400, platform::json::Marshal(platform::json::Value{{"error", u.problem}}) + "\n");
    return;
  }
  answerJSON(w, 200, platform::json::Marshal(model::ToJSON(jobFor(u))) + "\n");
}

// A Relay on 127.0.0.1 that takes each body apart as a receiver would and
// checks that manifest and archive arrived whole.
class StubRelay {
 public:
  // With read_body false the relay answers without reading the body at all.
  explicit StubRelay(Answer answer = answerJob, bool read_body = true)
      : answer_(std::move(answer)), read_body_(read_body) {
    server_ = std::make_unique<testing_util::LocalServer>(
        [this](ResponseWriter& w, Request& r) { serve(w, r); });
  }

  // Cancelling release_ wakes any handler still holding its connection open, before the members
  // are destroyed, the server first.
  ~StubRelay() { release_->Cancel(); }

  std::string URL() const { return server_->url(); }
  std::vector<Upload> uploads() const {
    std::lock_guard lock(mu_);
    return uploads_;
  }

 private:
  void serve(ResponseWriter& w, Request& r) {
    Upload u;
    u.method = r.method;
    u.path = r.path;
    u.headers = r.headers;
    u.content_length = r.content_length;
    if (read_body_) readBody(r, u);
    {
      // Recorded before the answer goes out, so the upload is visible once the submitter has its
      // answer.
      std::lock_guard lock(mu_);
      uploads_.push_back(u);
    }
    answer_(w, u);
    if (!read_body_) {
      // Like a Relay that refuses early: the answer goes out at once and the
      // connection stays open, unread, until the test is over.
      (void)w.Flush();
      // Waits up to 30 s, or until the relay is destroyed.
      release_->WaitFor(std::chrono::seconds(30));
    }
  }

  void readBody(Request& r, Upload& u) {
    auto fail = [&](const std::string& what) {
      // Only the first failure is kept.
      if (u.problem.empty()) u.problem = what;
    };
    auto boundary = platform::mime::FormDataBoundary(r.headers.Get("Content-Type"));
    if (!boundary) return fail("not multipart/form-data");
    // count_ gives each upload its own file in the relay's directory.
    std::string payload_path = dir_.Join("payload-" + std::to_string(++count_) + ".zip");
    platform::mime::MultipartReader parts(*r.body, *boundary);
    bool has_payload = false;
    for (;;) {
      auto part = parts.NextPart();
      if (!part) return fail(part.error().message());
      if (*part == nullptr) break;
      if ((*part)->FormName() == "manifest") {
        // The manifest's exact bytes are kept, so tests can compare them with the expected
        // marshalled text.
        auto text = platform::ReadAll(**part);
        if (!text) return fail(text.error().message());
        u.manifest_text = *text;
      } else if ((*part)->FormName() == "payload") {
        u.payload_name = (*part)->FileName();
        u.payload_path = payload_path;
        auto file = platform::os::File::Create(payload_path);
        if (!file) return fail(file.error().message());
        if (auto n = platform::Copy(*file, **part); !n) return fail(n.error().message());
        has_payload = true;
      }
    }
    // The manifest is checked only after every part is read, so a bad manifest still leaves the
    // whole body consumed.
    auto value = platform::json::ParseFirst(u.manifest_text);
    if (!value) return fail("manifest: " + value.error().message());
    auto manifest = model::DecodeManifest(*value);
    if (!manifest) return fail("manifest: " + manifest.error().message());
    u.manifest = *manifest;
    // Checks the seal, then that a payload came and matches the manifest, then takes its checksum;
    // checking stops at the first failure.
    if (auto sealed = manifest->VerifySeal(); !sealed) return fail(sealed.error().message());
    if (!has_payload) return fail("no payload");
    if (auto ok = transfer::VerifyArchive(payload_path, *manifest); !ok) {
      return fail(ok.error().message());
    }
    auto sum = transfer::FileSHA256(payload_path);
    if (!sum) return fail(sum.error().message());
    u.package = *sum;
  }

  Answer answer_;
  bool read_body_;
  platform::ContextPtr release_ = platform::Context::WithCancel(platform::Context::Background());
  testing_util::TempDir dir_;
  std::atomic<int> count_{0};
  mutable std::mutex mu_;
  std::vector<Upload> uploads_;
  std::unique_ptr<testing_util::LocalServer> server_;  // stopped first
};

// Records what the submitter reports.
class RecordingProgress : public Progress {
 public:
  void Start(const std::string& item_id) override {
    std::lock_guard lock(mu);
    events.push_back("start " + item_id);
  }
  // Keeps the latest count of each phase, and any phase other than hashing counts as upload.
  void Advance(Phase phase, int64_t done, int64_t total) override {
    std::lock_guard lock(mu);
    (phase == Phase::kHashing ? hashed : uploaded) = done;
    upload_total = phase == Phase::kUploading ? total : upload_total;
  }
  void Finish(const model::ItemResult& result) override {
    std::lock_guard lock(mu);
    events.push_back("finish " + result.item_id + " " + result.state + " hashed " +
                     std::to_string(hashed) + " total " + std::to_string(upload_total));
    // A created job must have been reported fully uploaded; other results need no upload at all.
    EXPECT_GE(uploaded, result.state == "job_created" ? upload_total : 0);
    // Counters restart for each item, so a failed item reports zeros.
    hashed = uploaded = upload_total = 0;
  }
  std::mutex mu;
  std::vector<std::string> events;
  int64_t hashed = 0, uploaded = 0, upload_total = 0;
};

class SubmitterTest : public ::testing::Test {
 protected:
  SubmitterTest() {
    dir_.MakeDir("frames");
    dir_.MakeDir("other");
  }
  std::string root() const { return dir_.Join("frames"); }

  // Writes frames start..end of "f_%04d.bin" with size bytes each.
  void frames(int start, int end, size_t size) const {
    for (int f = start; f <= end; ++f) {
      char name[32];
      std::snprintf(name, sizeof name, "frames/f_%04d.bin", f);
      // Each frame's bytes are one letter picked by the frame's number, so neighbouring frames
      // differ.
      dir_.Write(name, std::string(size, char('a' + f % 26)));
    }
  }

  static model::SequenceItem item(std::string id, std::string root_id, int start, int end) {
    model::SequenceItem i;
    i.item_id = std::move(id);
    i.root_id = std::move(root_id);
    i.pattern = "f_%04d.bin";
    i.start = start;
    i.end = end;
    return i;
  }

  static model::BatchDraft draft(std::vector<model::SequenceItem> items) {
    model::BatchDraft d;
    d.batch_id = "batch-1";
    d.project_id = "project-1";
    d.workload = "denoise";
    d.items = std::move(items);
    return d;
  }

  // Grants "main" as the frames folder and "second" as another folder; any other root is
  // ungranted.
  Submitter submitter(const std::string& url) const {
    return Submitter{
        .RelayURL = url,
        .Token = "agent-token",
        .AgentID = "agent-7",
        .Roots = {{"main", root()}, {"second", dir_.Join("other")}},
        .Client = DefaultClient(true),
    };
  }

  model::SequenceManifest resolve(const model::BatchDraft& d, size_t index) const {
    // Resolves with the submitter's own roots, giving the manifest a submission computes for that
    // item.
    auto m = roots::Resolve(submitter("").Roots, d, d.items[index]);
    EXPECT_TRUE(m) << m.error().message();
    return *m;
  }

  testing_util::TempDir dir_;
};

TEST_F(SubmitterTest, ItemsAreSentInOrderAndAFailedItemStopsNothing) {
  frames(1, 3, 2 << 20);  // more than the pipe holds, so the archive streams
  StubRelay relay;
  auto s = submitter(relay.URL());
  evidence::Writer log(EvidencePath(dir_.Join("evidence")));
  RecordingProgress progress;
  s.Evidence = &log;
  s.Reporter = &progress;
  // Item b names an ungranted root. Item c's id holds quotes, which must survive both the JSON
  // manifest and the payload's file name.
  auto d = draft({item("a", "main", 1, 3), item("b", "elsewhere", 1, 1), item("c \"q\"", "main", 2, 2)});

  auto result = s.Submit(platform::Context::Background(), d);

  EXPECT_EQ(result.batch_id, "batch-1");
  ASSERT_EQ(result.items.size(), 3u);
  EXPECT_EQ(result.items[0].state, "job_created");
  EXPECT_EQ(result.items[0].error, "");
  EXPECT_EQ(result.items[1].item_id, "b");
  EXPECT_EQ(result.items[1].state, "failed");
  // The failed item neither uploads nor stops the items after it.
  EXPECT_EQ(result.items[1].error, "root \"elsewhere\" is not granted to this agent");
  EXPECT_FALSE(result.items[1].job);
  EXPECT_EQ(result.items[2].state, "job_created");

  auto uploads = relay.uploads();
  ASSERT_EQ(uploads.size(), 2u);
  for (size_t i = 0; i < uploads.size(); ++i) {
    const auto& u = uploads[i];
    // Upload 0 belongs to item a and upload 1 to item c, since b never reached the relay.
    const auto& item_result = result.items[i == 0 ? 0 : 2];
    SCOPED_TRACE(item_result.item_id);
    EXPECT_EQ(u.problem, "");
    auto m = resolve(d, i == 0 ? 0 : 2);
    EXPECT_EQ(u.method, "POST");
    EXPECT_EQ(u.path, "/v1/sequence-uploads");
    EXPECT_EQ(u.content_length, std::nullopt);  // streamed, length not announced
    EXPECT_EQ(u.headers.Get("Authorization"), "Bearer agent-token");
    EXPECT_EQ(u.headers.Get("X-Tarnoval-Agent-ID"), "agent-7");
    EXPECT_EQ(u.headers.Get("X-Tarnoval-Transfer-ID"), "transfer-" + m.manifest_id);
    // The transfer id is "transfer-" (9 characters) plus the manifest id, 50 characters in all.
    EXPECT_EQ(u.headers.Get("X-Tarnoval-Transfer-ID").size(), 50u);
    auto boundary = platform::mime::FormDataBoundary(u.headers.Get("Content-Type"));
    ASSERT_TRUE(boundary);
    // Each boundary is 60 lowercase hex characters, and the check after the loop shows it differs
    // between uploads.
    EXPECT_EQ(boundary->size(), 60u);
    EXPECT_EQ(boundary->find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(u.manifest_text, platform::json::Marshal(model::ToJSON(m)) + "\n");
    EXPECT_EQ(u.payload_name, m.item_id + ".zip");
    ASSERT_TRUE(item_result.job);
    // The item's job is exactly what the relay answered for that upload.
    EXPECT_EQ(platform::json::Marshal(model::ToJSON(*item_result.job)),
              platform::json::Marshal(model::ToJSON(jobFor(u))));
  }
  EXPECT_NE(uploads[0].headers.Get("Content-Type"), uploads[1].headers.Get("Content-Type"));

  // The evidence file holds JSON lines, and the first line describes item a's job.
  auto lines = platform::os::ReadFile(EvidencePath(dir_.Join("evidence")));
  ASSERT_TRUE(lines) << lines.error().message();
  auto first = platform::json::ParseFirst(*lines);
  ASSERT_TRUE(first);
  auto m0 = resolve(d, 0);
  EXPECT_EQ((*first)["component"], "agent");
  EXPECT_EQ((*first)["event"], "sequence_job_created");
  EXPECT_EQ((*first)["batch_id"], "batch-1");
  EXPECT_EQ((*first)["item_id"], "a");
  EXPECT_EQ((*first)["manifest_id"], m0.manifest_id);
  EXPECT_EQ((*first)["transfer_id"], "transfer-" + m0.manifest_id);
  EXPECT_EQ((*first)["job_id"], model::StableJobID("batch-1", "a"));
  EXPECT_EQ((*first)["agent_id"], "agent-7");
  // Two evidence lines in all for the three items.
  EXPECT_EQ(std::count(lines->begin(), lines->end(), '\n'), 2);

  // Item a's three 2 MiB frames give 3 × 2097152 = 6291456 bytes, both hashed and as the upload
  // total. Item c's one frame gives 2097152, and the failed item b reports zeros.
  EXPECT_EQ(progress.events,
            (std::vector<std::string>{"start a", "finish a job_created hashed 6291456 total 6291456",
                                      "start b", "finish b failed hashed 0 total 0", "start c \"q\"",
                                      "finish c \"q\" job_created hashed 2097152 total 2097152"}));
}

TEST_F(SubmitterTest, RelayAnswersReachTheItemResult) {
  frames(1, 1, 100);
  // A state of 2 MiB makes a job body over 1 MiB.
  const std::string big_job = "{\"job_id\":\"job-1\",\"state\":\"" + std::string(2 << 20, 'x') + "\"}";
  struct Case {
    std::string name;
    Answer answer;
    std::string state;
    std::string error;  // for failures: the prefix of the message
  };
  std::vector<Case> cases = {
      {"reused job passed through",
       [](ResponseWriter& w, const Upload& u) {
         answerJSON(w, 200, platform::json::Marshal(model::ToJSON(jobFor(u, true))) + "\n");
       },
       "job_created", ""},
      {"502 with JSON error",
       [](ResponseWriter& w, const Upload&) {
         // The error drops the body's leading spaces and trailing newline, so "  {...}\n" becomes
         // "{...}" after the status.
         answerJSON(w, 502, "  {\"error\":\"upstream unavailable\"}\n");
       },
       "failed", "relay returned 502 Bad Gateway: {\"error\":\"upstream unavailable\"}"},
      {"2xx body over 1 MiB", [&](ResponseWriter& w, const Upload&) { answerJSON(w, 200, big_job); },
       "failed", "json: "},
      {"2xx body that is no job",
       [](ResponseWriter& w, const Upload&) { answerJSON(w, 201, "[1]\n"); }, "failed", "json: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StubRelay relay(c.answer);
    auto result = submitter(relay.URL()).Submit(platform::Context::Background(),
                                                draft({item("a", "main", 1, 1)}));
    ASSERT_EQ(result.items.size(), 1u);
    const auto& r = result.items[0];
    EXPECT_EQ(r.state, c.state);
    // For failures only a prefix is checked, except in the 502 case, which is compared whole
    // below.
    EXPECT_TRUE(r.error.starts_with(c.error)) << r.error;
    if (c.state == "failed") {
      EXPECT_FALSE(r.job);
      if (c.name.starts_with("502")) {
        EXPECT_EQ(r.error, c.error);
      }
    } else {
      ASSERT_TRUE(r.job);
      EXPECT_TRUE(r.job->idempotent_reused);
      // A passed-through job keeps the package digest the relay computed from the stored payload.
      EXPECT_EQ(r.job->package_sha256, relay.uploads().at(0).package.sha256);
    }
  }
}

TEST_F(SubmitterTest, UnreachableRelayFailsEveryItemAndEndsEachWriter) {
  frames(1, 3, 2 << 20);  // the writer would block on a full pipe if left alone
  // Connections to this socket are refused.
  testing_util::LoopbackSocket refusing(testing_util::LoopbackSocket::Mode::kRefuse);
  std::string url = "http://127.0.0.1:" + std::to_string(refusing.port());
  auto result = submitter(url).Submit(
      platform::Context::Background(), draft({item("a", "main", 1, 3), item("b", "main", 1, 3)}));
  ASSERT_EQ(result.items.size(), 2u);
  // That Submit returns at all shows neither item's writer was left blocked, and every error names
  // the request as Post "<url>/v1/sequence-uploads".
  for (const auto& r : result.items) {
    EXPECT_EQ(r.state, "failed");
    EXPECT_TRUE(r.error.starts_with("Post \"" + url + "/v1/sequence-uploads\": ")) << r.error;
  }
}

TEST_F(SubmitterTest, RefusalBeforeTheBodyIsReadIsTheRelaysAnswer) {
  frames(1, 4, 4 << 20);  // far more than pipe and socket buffers hold
  // The relay answers 401 without reading any of the 16 MiB (4 × 4 MiB) of frames.
  StubRelay relay(
      [](ResponseWriter& w, const Upload&) {
        answerJSON(w, 401, "{\"error\":\"invalid agent credential\"}\n");
      },
      /*read_body=*/false);
  auto result = submitter(relay.URL()).Submit(platform::Context::Background(),
                                              draft({item("a", "main", 1, 4)}));
  ASSERT_EQ(result.items.size(), 1u);
  EXPECT_EQ(result.items[0].state, "failed");
  // The answer, not a failed write of the unread body, becomes the item's error.
  EXPECT_EQ(result.items[0].error,
            "relay returned 401 Unauthorized: {\"error\":\"invalid agent credential\"}");
}

TEST_F(SubmitterTest, UploadFailuresOfItsOwn) {
  frames(1, 2, 1000);
  StubRelay relay;
  auto s = submitter(relay.URL());
  auto d = draft({item("a", "main", 1, 2)});
  auto ctx = platform::Context::Background();

  auto ungranted = resolve(d, 0);
  ungranted.root_id = "gone";
  // upload's own message lacks the "to this agent" that Submit's message carries.
  auto job = s.upload(ctx, ungranted);
  ASSERT_FALSE(job);
  EXPECT_EQ(job.error().message(), "root \"gone\" is not granted");

  // A request that cannot be built still ends its writer.
  auto bad = s;
  bad.RelayURL = "http://bad host";
  // The space makes the URL unusable, so nothing reaches the relay.
  job = bad.upload(ctx, resolve(d, 0));
  ASSERT_FALSE(job);
  EXPECT_TRUE(relay.uploads().empty());

  // A frame removed after resolution fails the archive and so the upload.
  auto m = resolve(d, 0);
  // The frame is removed after the manifest was resolved, so only the archive step finds it
  // missing.
  std::filesystem::remove(dir_.Join("frames/f_0002.bin"));
  job = s.upload(ctx, m);
  ASSERT_FALSE(job);
  EXPECT_NE(job.error().message().find("open granted file \"f_0002.bin\""), std::string::npos)
      << job.error().message();
}

// Gives the granted folder's path to another folder (a link to "outside",
// same names, other bytes) once the watched phase has passed a byte count.
class SwappingProgress : public Progress {
 public:
  SwappingProgress(std::string root, std::string outside, Phase phase, int64_t after)
      : root_(std::move(root)), outside_(std::move(outside)), phase_(phase), after_(after) {}
  void Start(const std::string&) override {}
  void Advance(Phase phase, int64_t done, int64_t) override {
    // exchange lets only the first qualifying report swap, even when reports come from several
    // threads.
    if (phase != phase_ || done < after_ || swapped_.exchange(true)) return;
    // The granted folder moves aside, and its path becomes a link to outside.
    std::filesystem::rename(root_, root_ + ".away");
    std::filesystem::create_directory_symlink(outside_, root_);
  }
  void Finish(const model::ItemResult&) override {}
  // Puts the granted folder back.
  void Restore() {
    // Nothing to undo when no swap happened.
    if (!swapped_) return;
    std::filesystem::remove(root_);
    std::filesystem::rename(root_ + ".away", root_);
  }
  bool swapped() const { return swapped_; }

 private:
  std::string root_, outside_;
  Phase phase_;
  int64_t after_;
  std::atomic<bool> swapped_{false};
};

// The granted folder is swapped for a link to an outside folder at 40
// points of a submission, while its frames are hashed and while they are
// archived: what is sent is always the granted folder's, manifest and
// archive alike, as the folder was when the item began.
TEST_F(SubmitterTest, FolderSwappedMidItemSendsNothingFromOutside) {
  constexpr int kFrames = 4;
  constexpr size_t kFrameSize = 256 << 10;
  frames(1, kFrames, kFrameSize);
  // Inside frames 1 to 4 hold only 'b' to 'e'.
  const char outside_byte = '#';  // no inside frame holds it
  for (int f = 1; f <= kFrames; ++f) {
    char name[32];
    std::snprintf(name, sizeof name, "outside/f_%04d.bin", f);
    dir_.Write(name, std::string(kFrameSize, outside_byte));
  }
  const auto d = draft({item("a", "main", 1, kFrames)});
  const std::string inside_manifest = platform::json::Marshal(model::ToJSON(resolve(d, 0))) + "\n";
  // 4 × 256 KiB = 1048576 bytes.
  const int64_t total = kFrames * static_cast<int64_t>(kFrameSize);
  StubRelay relay;

  for (int run = 0; run < 40; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    // Runs 0-9 swap while hashing, the rest while the body is sent.
    const bool hashing = run < 10;
    // Hashing runs swap after total·run/10 + 1 bytes, so run 3 swaps after 314573. Upload runs use
    // total·(run−10)/30 + 1, from 1 at run 10 up to 1013624 at run 39.
    const int64_t after = hashing ? total * run / 10 + 1 : total * (run - 10) / 30 + 1;
    SwappingProgress swapper(root(), dir_.Join("outside"),
                             hashing ? Phase::kHashing : Phase::kUploading, after);
    auto s = submitter(relay.URL());
    s.Reporter = &swapper;
    auto result = s.Submit(platform::Context::Background(), d);
    // Restored before any assertion, so a failing ASSERT cannot leave the next run with a link in
    // place of the folder.
    swapper.Restore();
    // Every run must actually have swapped, or it tests nothing.
    EXPECT_TRUE(swapper.swapped());

    ASSERT_EQ(result.items.size(), 1u);
    EXPECT_EQ(result.items[0].state, "job_created") << result.items[0].error;
    auto uploads = relay.uploads();
    // The relay keeps every run's upload, so this run's upload is the last.
    ASSERT_EQ(uploads.size(), static_cast<size_t>(run + 1));
    const Upload& u = uploads.back();
    EXPECT_EQ(u.problem, "");
    EXPECT_EQ(u.manifest_text, inside_manifest);
    std::string payload = testing_util::ReadAll(u.payload_path);
    // The payload holds more than the inside frame bytes, and no run of 64 '#' may appear in it.
    EXPECT_GT(payload.size(), static_cast<size_t>(total));
    EXPECT_EQ(payload.find(std::string(64, outside_byte)), std::string::npos);
  }
}

TEST(LoadDraftTest, ReadsDecodesAndValidates) {
  testing_util::TempDir dir;
  const std::string item =
      R"({"item_id":"a","root_id":"main","pattern":"f_%04d.bin","start":1,"end":2})";
  struct Case {
    std::string name;
    std::string text;
    std::string error;  // "" for success
  };
  // "BATCH_ID" still fills batch_id, and unknown keys at both levels are ignored.
  std::vector<Case> cases = {
      {"unknown keys", R"({"BATCH_ID":"b","project_id":"p","workload":"w","extra":{"x":1},"items":[)" +
                           item.substr(0, item.size() - 1) + R"(,"color":"red"}]})",
       ""},
      {"not JSON", "batch_id = b", "json: "},
      {"invalid", R"({"batch_id":"b","items":[)" + item + "]}",
       "batch_id, project_id, and workload are required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto draft = LoadDraft(dir.Write("draft.json", c.text));
    if (c.error.empty()) {
      ASSERT_TRUE(draft) << draft.error().message();
      EXPECT_EQ(draft->batch_id, "b");
      ASSERT_EQ(draft->items.size(), 1u);
      EXPECT_EQ(draft->items[0].end, 2);
    } else {
      ASSERT_FALSE(draft);
      EXPECT_TRUE(draft.error().message().starts_with(c.error)) << draft.error().message();
    }
  }
  // A missing file keeps its kNotFound kind instead of becoming a parse error.
  auto missing = LoadDraft(dir.Join("none.json"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(platform::ErrorKind::kNotFound));
}

// A draft nesting too deep is refused as a bad document before anything
// walks it; a draft at the bound loads whole. Argument values sit four levels
// down in an item (draft, items, item, arguments) and two in the batch.
TEST(LoadDraftTest, NestingIsBounded) {
  using platform::json::kMaxDepth;
  using testing_util::NestedJSON;
  testing_util::TempDir dir;
  auto draftText = [](const std::string& batchArgs, const std::string& itemArgs) {
    return R"({"batch_id":"b","project_id":"p","workload":"w","arguments":{"x":)" + batchArgs +
           R"(},"items":[{"item_id":"a","root_id":"main","pattern":"f_%04d.bin","start":1,)"
           R"("end":2,"arguments":{"x":)" +
           itemArgs + "}}]}";
  };
  const std::string tooDeep = "json: nesting deeper than 64 levels";
  struct Case {
    std::string name;
    std::string batchArgs, itemArgs;
    std::string error;  // "" for success
  };
  // Item arguments sit 4 levels down, so NestedJSON(kMaxDepth - 4) fills the bound exactly and one
  // more level fails. Batch arguments sit 2 down, so their bound is kMaxDepth - 2.
  std::vector<Case> cases = {
      {"item arguments at the bound", "1", NestedJSON(kMaxDepth - 4), ""},
      {"batch arguments at the bound", NestedJSON(kMaxDepth - 2, true), "1", ""},
      {"item arguments past the bound", "1", NestedJSON(kMaxDepth - 3), tooDeep},
      {"batch arguments past the bound", NestedJSON(kMaxDepth - 1, true), "1", tooDeep},
      {"40000 levels in item arguments", "1", NestedJSON(40000), tooDeep},
      {"40000 open levels in item arguments", "1", NestedJSON(40000, true, true), tooDeep},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto draft = LoadDraft(dir.Write("draft.json", draftText(c.batchArgs, c.itemArgs)));
    if (!c.error.empty()) {
      ASSERT_FALSE(draft);
      // Past the bound, even by 40000 levels and whether closed or left open, the message is the
      // same.
      EXPECT_EQ(draft.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(draft) << draft.error().message();
    ASSERT_EQ(draft->items.size(), 1u);
    // The deepest values survive decoding whole.
    EXPECT_EQ(platform::json::Marshal(model::ArgumentsToJSON(draft->arguments)),
              "{\"x\":" + c.batchArgs + "}");
    EXPECT_EQ(platform::json::Marshal(model::ArgumentsToJSON(draft->items[0].arguments)),
              "{\"x\":" + c.itemArgs + "}");
  }
  for (bool closed : {true, false}) {
    // A bare document 100000 levels deep, closed or not, is refused the same way.
    auto whole = LoadDraft(dir.Write("draft.json", NestedJSON(100000, false, !closed)));
    ASSERT_FALSE(whole);
    EXPECT_EQ(whole.error().message(), tooDeep);
  }
}

TEST(EvidencePathTest, JoinsTheFileName) {
  // The file name is joined whether or not the directory ends in a slash.
  EXPECT_EQ(EvidencePath("/var/ev/"), "/var/ev/evidence.jsonl");
  EXPECT_EQ(EvidencePath("ev"), "ev/evidence.jsonl");
}

}  // namespace
}  // namespace agent
