// The proof control plane over real HTTP: uploads built the way the batch
// submitter builds them, sent to a server on a loopback port the system picks.
#include "proof/server.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/base/crypto.h"
#include "platform/os/file.h"
#include "platform/http/client.h"
#include "platform/json/json.h"
#include "platform/mime/multipart.h"
#include "roots/resolve.h"
#include "testing/local_server.h"
#include "testing/net.h"
#include "testing/raw_zip.h"
#include "testing/recording_writer.h"
#include "testing/testing.h"
#include "transfer/archive.h"
#include "proof_fixture.h"

namespace proof {
namespace {

TEST_F(ProofServerTest, HealthAndRouting) {
  Answer health = get("/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.contentType, "application/json");
  EXPECT_EQ(health.body, "{\"role\":\"proof-control-plane\",\"status\":\"ok\"}\n");
  // An unknown path gives 404. A known path used with the wrong method gives 405.
  EXPECT_EQ(get("/nowhere").status, 404);
  platform::http::HttpRequest post;
  post.method = "POST";
  EXPECT_EQ(send(post, "/health").status, 405);
  EXPECT_EQ(send(post, "/v1/jobs").status, 405);
}

TEST_F(ProofServerTest, SameUploadTwiceReusesTheHeldJob) {
  auto m = resolve();
  std::string zip = archive(m);
  Answer first = upload(parts(m));
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.contentType, "application/json");
  // The job id comes from the batch and item alone, not from the content, so a repeat upload lands
  // on the same job.
  std::string jobID = model::StableJobID("batch-1", "shot-010");
  Value want = Value::object();
  want["job_id"] = jobID;
  want["batch_id"] = "batch-1";
  want["item_id"] = "shot-010";
  want["manifest_id"] = m.manifest_id;
  want["project_id"] = "proj-1";
  want["workload"] = "denoise";
  // The package digest and size are those of the payload bytes exactly as they were sent.
  want["package_sha256"] = platform::Sha256Hex(zip);
  want["package_bytes"] = static_cast<int64_t>(zip.size());
  want["state"] = "queued";
  EXPECT_EQ(first.body, platform::json::Marshal(want) + "\n");

  Answer second = upload(parts(m));
  ASSERT_EQ(second.status, 200) << second.body;
  // The repeat answer is the first answer plus idempotent_reused.
  want["idempotent_reused"] = true;
  EXPECT_EQ(second.body, platform::json::Marshal(want) + "\n");

  // One job, one archive holding exactly the payload bytes.
  want.erase("idempotent_reused");
  Value state = Value::object();
  state["jobs"] = Value::object();
  state["jobs"][jobID] = want;
  EXPECT_EQ(testing_util::ReadAll(jobsFile()), platform::json::MarshalIndent(state));
  // The state file is readable only by its owner, and objects/ is open only to its owner.
  EXPECT_EQ(modeOf(jobsFile()), 0600u);
  EXPECT_EQ(modeOf(objectsDir()), 0700u);
  EXPECT_EQ(objects(), std::vector<std::string>{jobID + ".zip"});
  EXPECT_EQ(testing_util::ReadAll(objectsDir() + "/" + jobID + ".zip"), zip);

  // Each of the two uploads writes one job_queued line; only the repeat carries idempotent_hit.
  auto lines = evidenceLines();
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& line : lines) {
    EXPECT_EQ(line["component"], "proof-control-plane");
    EXPECT_EQ(line["event"], "job_queued");
    EXPECT_EQ(line["transfer_id"], "transfer-1");
    EXPECT_EQ(line["agent_id"], "agent-1");
    EXPECT_EQ(line["relay_id"], "relay-1");
    EXPECT_EQ(line["job_id"], jobID);
    EXPECT_EQ(line["manifest_id"], m.manifest_id);
    EXPECT_EQ(line["bytes"], static_cast<int64_t>(zip.size()));
    EXPECT_EQ(line["sha256"], platform::Sha256Hex(zip));
  }
  EXPECT_FALSE(lines[0].contains("idempotent_hit"));
  EXPECT_EQ(lines[1]["idempotent_hit"], true);
}

TEST_F(ProofServerTest, ChangedContentConflictsAndKeepsTheHeldJob) {
  ASSERT_EQ(upload(parts(resolve())).status, 200);
  std::string state = testing_util::ReadAll(jobsFile());
  std::string jobID = model::StableJobID("batch-1", "shot-010");
  std::string stored = testing_util::ReadAll(objectsDir() + "/" + jobID + ".zip");

  // New frame contents give a different manifest for the same batch and item, hence the same job
  // id, which is refused as a conflict. The state, the object list and the stored archive must
  // stay unchanged.
  writeFrame(2, "frame 2, changed");
  Answer again = upload(parts(resolve()));
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.error(), "idempotency conflict for batch \"batch-1\" item \"shot-010\"");
  EXPECT_EQ(testing_util::ReadAll(jobsFile()), state);
  EXPECT_EQ(objects(), std::vector<std::string>{jobID + ".zip"});
  EXPECT_EQ(testing_util::ReadAll(objectsDir() + "/" + jobID + ".zip"), stored);
}

TEST_F(ProofServerTest, RefusedUploadsLeaveNothingBehind) {
  auto m = resolve();
  auto good = parts(m);
  auto edited = m;
  edited.manifest_id = "manifest-00000000000000000000000000000000";
  auto shorter = m;
  // Dropping the last file makes archive(shorter) hold two frames while the sound manifest lists
  // three.
  shorter.files->pop_back();
  // Three directory entries over the one record of frame 1, whose contents
  // the manifest claims for every frame.
  auto shared = m;
  std::string shared_zip;
  {
    const std::string data = "frame 1";
    auto record = testing_util::StoredZipFields("f_0001.exr", data);
    std::vector<std::string> entries;
    for (auto& f : *shared.files) {
      // Each listed file claims the size and digest of "frame 1". Per-file checks alone would then
      // pass, and only the overlap can be refused.
      f.size = static_cast<int64_t>(data.size());
      f.sha256 = platform::Sha256Hex(data);
      auto entry = record;
      entry.name = f.path;
      entries.push_back(testing_util::ZipCentralHeader(entry, 0));
    }
    // Sealing after the edits recomputes the manifest id, so the identity check passes and the
    // failure comes from archive verification.
    ASSERT_TRUE(shared.Seal());
    shared_zip = testing_util::LayOutZip(testing_util::ZipLocalHeader(record) + data, entries);
  }
  // A manifest over 5 MiB, beyond the 4 MiB limit the case name gives.
  std::string huge = "{\"batch_id\":\"" + std::string(5 << 20, 'x') + "\"}";
  struct Case {
    std::string name;
    std::function<platform::http::HttpRequest()> build;
    int status;
    std::string error;  // a prefix of the answer's error
  };
  // Returns a builder that copies the parts and the change. A fresh request, with its own digest,
  // is made each time the builder runs.
  auto with = [&](std::vector<Part> ps, std::function<void(platform::http::HttpRequest&)> change =
                                            nullptr) {
    return [ps, change] {
      auto req = request(ps);
      if (change) change(req);
      return req;
    };
  };
  std::vector<Case> cases = {
      {"agent token", with(good, [](auto& r) { r.headers.Set("Authorization", "Bearer agent"); }),
       401, "invalid relay credential"},
      {"lower-case scheme",
       with(good, [](auto& r) { r.headers.Set("Authorization", "bearer relay-secret"); }), 401,
       "invalid relay credential"},
      {"no checksum", with(good, [](auto& r) { r.headers.Del("X-Tarnoval-Relay-Body-SHA256"); }),
       400, "relay body checksum mismatch"},
      {"upper-case checksum",
       with(good,
            [](auto& r) {
              std::string sum = r.headers.Get("X-Tarnoval-Relay-Body-SHA256");
              // The same digest in upper-case hex is refused, so the header must match exactly and
              // not only ignoring case.
              for (char& c : sum) c = static_cast<char>(std::toupper(c));
              r.headers.Set("X-Tarnoval-Relay-Body-SHA256", sum);
            }),
       400, "relay body checksum mismatch"},
      {"body changed after hashing",
       with(good, [](auto& r) { (*r.body_bytes)[r.body_bytes->find("frame 2")] = 'F'; }), 400,
       "relay body checksum mismatch"},
      {"not multipart",
       with(good, [](auto& r) { r.headers.Set("Content-Type", "application/json"); }), 400,
       "expected multipart/form-data"},
      {"no boundary",
       with(good, [](auto& r) { r.headers.Set("Content-Type", "multipart/form-data"); }), 400,
       "expected multipart/form-data"},
      {"edited manifest id", with({{"manifest", manifestText(edited)}, good[1]}), 400,
       "manifest identity mismatch"},
      {"archive missing a frame",
       with({good[0], {"payload", archive(shorter), true}}), 400, "archive verification: "},
      {"entries sharing one record",
       with({{"manifest", manifestText(shared)}, {"payload", shared_zip, true}}), 400,
       "archive verification: zip: overlapping members"},
      {"duplicate manifest", with({good[0], good[0], good[1]}), 400, "duplicate manifest"},
      {"duplicate payload", with({good[0], good[1], good[1]}), 400, "duplicate payload"},
      {"payload missing", with({good[0]}), 400, "manifest and payload are required"},
      {"manifest missing", with({good[1], {"note", "x"}}), 400,
       "manifest and payload are required"},
      {"manifest not JSON", with({{"manifest", "nope"}, good[1]}), 400, "invalid manifest: "},
      {"manifest over 4 MiB", with({{"manifest", huge}, good[1]}), 400, "invalid manifest: "},
      {"no closing delimiter",
       with(good,
            [](auto& r) {
              // Cutting the last 10 bytes removes the closing delimiter. The digest is recomputed
              // so that the checksum check passes and the multipart reader's end of input is the
              // failure reported.
              r.body_bytes->resize(r.body_bytes->size() - 10);
              r.headers.Set("X-Tarnoval-Relay-Body-SHA256", platform::Sha256Hex(*r.body_bytes));
            }),
       400, "unexpected EOF"},
  };
  // The loop checks that no refusal leaves a state file or a stored archive behind.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = send(c.build());
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.contentType, "application/json");
    EXPECT_TRUE(a.error().starts_with(c.error)) << a.body;
    EXPECT_FALSE(fs::exists(jobsFile()));
    EXPECT_EQ(objects(), std::vector<std::string>{});
  }
  // The decoder's own words for the cut-off manifest.
  Answer cut = send(with({{"manifest", huge}, good[1]})());
  EXPECT_EQ(cut.error(), "invalid manifest: json: unexpected end of input");
  // No refused upload writes evidence, so the evidence file is never created.
  EXPECT_FALSE(fs::exists(dir_.Join("evidence/proof.jsonl")));
}

// The wire form of m, correctly sealed, with one argument holding the JSON
// text deep; built as text so that the test never holds a tree that deep.
std::string sealedWithArgument(model::SequenceManifest m, const std::string& deep) {
  // The id is cleared so that the marshalled text carries "manifest_id":"" as the text to hash.
  m.manifest_id.clear();
  // The argument "@" marshals as the 3-character text "@" in quotes, which the next step replaces
  // with the raw deep JSON.
  m.arguments = {{"deep", "@"}};
  std::string form = platform::json::Marshal(model::ToJSON(m));
  form.replace(form.find("\"@\""), 3, deep);
  const std::string emptyID = "\"manifest_id\":\"\"";
  // The id is "manifest-" followed by the first 32 hex characters of the SHA-256 of the text with
  // the empty id and the deep argument in place. The id then goes in where the empty one was.
  form.replace(form.find(emptyID), emptyID.size(),
               "\"manifest_id\":\"manifest-" + platform::Sha256Hex(form).substr(0, 32) + "\"");
  return form + "\n";
}

// Manifests and the job state nesting past the bound are refused as bad
// documents of their kind, however deep, and the server stays up; at the
// bound they are read whole. A manifest's arguments start at level 3.
TEST_F(ProofServerTest, NestingIsBounded) {
  using platform::json::kMaxDepth;
  using testing_util::NestedJSON;
  // The expected message names the bound of 64, which is kMaxDepth.
  const std::string tooDeep = "json: nesting deeper than 64 levels";
  auto m = resolve();
  std::string zip = archive(m);
  struct Case {
    std::string name;
    std::string deep;
    int status;
    std::string error;
  } cases[] = {
      {"100000 arrays", NestedJSON(100000), 400, "invalid manifest: " + tooDeep},
      {"100000 arrays never closed", NestedJSON(100000, false, true), 400,
       "invalid manifest: " + tooDeep},
      {"100000 objects", NestedJSON(100000, true), 400, "invalid manifest: " + tooDeep},
      {"arrays past the bound", NestedJSON(kMaxDepth - 1), 400, "invalid manifest: " + tooDeep},
      {"objects past the bound", NestedJSON(kMaxDepth - 1, true), 400,
       "invalid manifest: " + tooDeep},
      {"arrays at the bound", NestedJSON(kMaxDepth - 2), 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = upload({{"manifest", sealedWithArgument(m, c.deep)}, {"payload", zip, true}});
    EXPECT_EQ(a.status, c.status) << a.body.substr(0, 200);
    EXPECT_EQ(a.error(), c.error);
  }
  // After the 100000-level inputs the server still answers.
  EXPECT_EQ(get("/health").status, 200);
  // Only the upload at the bound was stored.
  ASSERT_EQ(objects().size(), 1u);

  // The job state file, read for every list and every upload.
  std::string job = R"({"job_id":"job-1","item_id":"shot-1","extra":)";
  // "extra" sits at level 4, inside the root, jobs and job-1 objects, so kMaxDepth − 3 levels end
  // exactly at the bound. The trailing "}}}" closes those three objects.
  dir_.Write("data/jobs.json", R"({"jobs":{"job-1":)" + job + NestedJSON(kMaxDepth - 3) + "}}}");
  Answer listed = get("/v1/jobs");
  EXPECT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ(listed.json.size(), 1u);
  // Here the deep value is at level 2. kMaxDepth levels therefore go past the bound, as 100000
  // levels do.
  for (const std::string& deep : {NestedJSON(kMaxDepth), NestedJSON(100000)}) {
    dir_.Write("data/jobs.json", R"({"jobs":)" + deep + "}");
    Answer broken = get("/v1/jobs");
    // An unreadable state fails a listing with 500 and an upload with 409, both in the decoder's
    // words.
    EXPECT_EQ(broken.status, 500);
    EXPECT_EQ(broken.error(), tooDeep);
    Answer refused = upload(parts(m));
    EXPECT_EQ(refused.status, 409);
    EXPECT_EQ(refused.error(), tooDeep);
  }
}

// A request whose client has gone (its context ended) is not verified to
// the end and stores nothing.
TEST_F(ProofServerTest, EndedRequestStopsTheVerification) {
  auto req = request(parts(resolve()));
  // The handler is called directly, bypassing HTTP, with the body held in memory and its context
  // already cancelled.
  platform::StringReader body(*req.body_bytes);
  platform::http::Request r;
  r.method = "POST";
  r.path = r.raw_path = r.target = "/v1/sequence-uploads";
  r.headers = req.headers;
  r.body = &body;
  r.context = platform::Context::WithCancel(platform::Context::Background());
  r.context->Cancel();
  testing_util::RecordingWriter w;
  proof_.Handler()(w, r);
  EXPECT_EQ(w.status(), 400);
  // The expected body shows that the checks before the archive still pass and that archive
  // verification reports the cancel.
  EXPECT_EQ(w.body(), "{\"error\":\"archive verification: context canceled\"}\n");
  EXPECT_FALSE(fs::exists(jobsFile()));
  EXPECT_EQ(objects(), std::vector<std::string>{});
}

TEST_F(ProofServerTest, PartsInEitherOrderWithExtraPartsAreAccepted) {
  auto ps = parts(resolve());
  // The parts an upload needs can come in any order, and the extra field and the extra file part
  // are ignored.
  Answer a = upload({{"note", "ignored"}, ps[1], {"other", "x", true}, ps[0]});
  EXPECT_EQ(a.status, 200) << a.body;
}

TEST_F(ProofServerTest, JobListStates) {
  Answer empty = get("/v1/jobs");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.contentType, "application/json");
  EXPECT_EQ(empty.body, "[]\n");

  fs::create_directories(dir_.Join("data"));
  // A null jobs map, an empty object and a bare null all list as no jobs.
  for (std::string text : {"{\"jobs\":null}", "{}", "null"}) {
    SCOPED_TRACE(text);
    dir_.Write("data/jobs.json", text);
    EXPECT_EQ(get("/v1/jobs").body, "[]\n");
  }

  // Text that is not JSON fails a listing with 500, and an upload gets 409 with the same message.
  // The file is not overwritten and no archive is placed.
  dir_.Write("data/jobs.json", "not json");
  Answer broken = get("/v1/jobs");
  EXPECT_EQ(broken.status, 500);
  EXPECT_TRUE(broken.error().starts_with("json: ")) << broken.body;
  Answer refused = upload(parts(resolve()));
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.error(), broken.error());
  EXPECT_EQ(testing_util::ReadAll(jobsFile()), "not json");
  EXPECT_EQ(objects(), std::vector<std::string>{});

  // Once the state is readable again, uploads work.
  dir_.Write("data/jobs.json", "{\"jobs\":null}");
  EXPECT_EQ(upload(parts(resolve())).status, 200);
  EXPECT_EQ(get("/v1/jobs").json.size(), 1u);
}

TEST_F(ProofServerTest, SameItemInTwoBatchesGivesTwoJobsListedByItem) {
  ASSERT_EQ(upload(parts(resolve("batch-2", "shot-020"))).status, 200);
  ASSERT_EQ(upload(parts(resolve("batch-1", "shot-020"))).status, 200);
  ASSERT_EQ(upload(parts(resolve("batch-1", "shot-010"))).status, 200);
  Answer list = get("/v1/jobs");
  ASSERT_EQ(list.status, 200);
  ASSERT_EQ(list.json.size(), 3u);
  // The list is ordered by item_id. The two shot-020 jobs belong to different batches, so their
  // ids differ.
  EXPECT_EQ(list.json[0]["item_id"], "shot-010");
  EXPECT_EQ(list.json[1]["item_id"], "shot-020");
  EXPECT_EQ(list.json[2]["item_id"], "shot-020");
  EXPECT_NE(list.json[1]["job_id"], list.json[2]["job_id"]);
  EXPECT_EQ(list.json[1]["state"], "queued");
  EXPECT_FALSE(list.json[1].contains("idempotent_reused"));
  EXPECT_EQ(objects().size(), 3u);
}

TEST_F(ProofServerTest, ConcurrentUploadsOfOneItemMakeOneJob) {
  auto req = request(parts(resolve()));
  constexpr int kUploads = 8;
  std::vector<Answer> answers(kUploads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kUploads; ++i) {
    // Each thread sends its own copy of the one request, since send() takes it by value.
    threads.emplace_back([&, i] { answers[i] = send(req); });
  }
  for (auto& t : threads) t.join();
  int created = 0;
  for (const auto& a : answers) {
    ASSERT_EQ(a.status, 200) << a.body;
    // Exactly one answer must lack idempotent_reused; that upload is the one that created the job.
    created += a.json.contains("idempotent_reused") ? 0 : 1;
  }
  EXPECT_EQ(created, 1);
  auto state = platform::json::Parse(testing_util::ReadAll(jobsFile()));
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["jobs"].size(), 1u);
  EXPECT_EQ(objects().size(), 1u);
  // No temporary state file is left behind, and every upload, reused or not, writes one evidence
  // line.
  EXPECT_FALSE(fs::exists(dir_.Join("data/jobs.json.tmp")));
  EXPECT_EQ(evidenceLines().size(), static_cast<size_t>(kUploads));
}

TEST_F(ProofServerTest, FailedStateSaveRemovesThePlacedArchive) {
  // A directory at the temporary state path makes the state save fail after the archive has been
  // placed.
  fs::create_directories(dir_.Join("data/jobs.json.tmp"));  // blocks the temporary file
  Answer a = upload(parts(resolve()));
  EXPECT_EQ(a.status, 409);
  // The conflict names the blocked path. The placed archive must then be removed, so no object is
  // left without a job.
  EXPECT_NE(a.error().find("jobs.json.tmp"), std::string::npos) << a.body;
  EXPECT_FALSE(fs::exists(jobsFile()));
  EXPECT_EQ(objects(), std::vector<std::string>{});
}

// A peer that sends part of a body and goes away.
void sendAndHangUp(int port, const std::string& head, const std::string& body) {
  int fd = testing_util::ConnectLoopback(port);
  ASSERT_GE(fd, 0);
  std::string data = head + body;
  // MSG_NOSIGNAL keeps a send to a peer that has closed from raising SIGPIPE in the test process.
  ASSERT_EQ(::send(fd, data.data(), data.size(), MSG_NOSIGNAL), static_cast<ssize_t>(data.size()));
  ::close(fd);
}

TEST_F(ProofServerTest, PeerLeavingMidBodyLeavesNoTemporaryFile) {
  auto req = request(parts(resolve()));
  std::string half = req.body_bytes->substr(0, req.body_bytes->size() / 2);
  std::string head = "POST /v1/sequence-uploads HTTP/1.1\r\nHost: x\r\n";
  // Copies the real upload's headers, relay token and digest included, so the server reads the
  // body.
  for (const auto& [name, value] : req.headers.fields()) head += name + ": " + value + "\r\n";
  // Declared length, then chunked: both cut off in the middle.
  sendAndHangUp(http_->port(),
                head + "Content-Length: " + std::to_string(req.body_bytes->size()) + "\r\n\r\n",
                half);
  // One chunk of hex 40, that is 64 bytes, with no closing zero-size chunk after it.
  sendAndHangUp(http_->port(), head + "Transfer-Encoding: chunked\r\n\r\n",
                "40\r\n" + half.substr(0, 64) + "\r\n");
  // The handlers must have started (they create objects/) before the
  // shutdown, which then waits for them to end.
  EXPECT_TRUE(testing_util::WaitUntil([&] { return fs::exists(objectsDir()); }));
  auto grace = platform::Context::WithTimeout(platform::Context::Background(),
                                             std::chrono::seconds(30));
  // Shutdown returning true within 30 seconds means both handlers ended. Checking after it shows
  // they left no temporary archive and no state file.
  ASSERT_TRUE(http_->server->Shutdown(grace));
  EXPECT_EQ(objects(), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(jobsFile()));
}

TEST_F(ProofServerTest, LeftoversOfACrashedRunAreRemovedAtStart) {
  // Nothing to do before the first upload.
  EXPECT_TRUE(proof_.RemoveLeftovers());
  // With nothing stored yet, the cleanup creates no data directory.
  EXPECT_FALSE(fs::exists(dir_.Join("data")));

  Answer stored = upload(parts(resolve()));
  ASSERT_EQ(stored.status, 200) << stored.body;
  std::string held = stored.json["job_id"].get<std::string>() + ".zip";
  std::string jobs = testing_util::ReadAll(jobsFile());
  // What a crash leaves: an archive placed by a store that never saved the
  // state, an upload's temporary file, the next state half written.
  std::string orphan = model::StableJobID("batch-1", "shot-020") + ".zip";
  fs::copy_file(objectsDir() + "/" + held, objectsDir() + "/" + orphan);
  // An upload's temporary file, named upload-<hex>.zip.
  dir_.Write("data/objects/upload-0123456789abcdef.zip", "partial");
  // A state file whose writing stopped partway.
  dir_.Write("data/jobs.json.tmp", "{\"jobs\":");
  // Not the server's own: kept.
  dir_.Write("data/objects/notes.zip", "x");
  dir_.Write("data/objects/job-123.zip", "x");
  std::string outside = dir_.Write("outside.zip", "precious");
  // A symlink under a job-like name is kept, and its target outside the data directory must keep
  // its contents.
  std::string linked = model::StableJobID("batch-1", "shot-030") + ".zip";
  fs::create_symlink(outside, objectsDir() + "/" + linked);

  ASSERT_TRUE(proof_.RemoveLeftovers());
  // Of the leftovers, only the orphan archive, the upload file and the temporary state are
  // removed.
  std::vector<std::string> want = {held, "job-123.zip", linked, "notes.zip"};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(objects(), want);
  EXPECT_FALSE(fs::exists(dir_.Join("data/jobs.json.tmp")));
  EXPECT_EQ(testing_util::ReadAll(jobsFile()), jobs);
  EXPECT_EQ(testing_util::ReadAll(outside), "precious");
  // The held archive and the state survive the cleanup, so a repeat upload is still a reuse.
  Answer again = upload(parts(resolve()));
  EXPECT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(again.json.value("idempotent_reused", false), true);

  // Without a readable state no archive can be told from a stored one.
  fs::copy_file(objectsDir() + "/" + held, objectsDir() + "/" + orphan);
  dir_.Write("data/objects/upload-fedcba9876543210.zip", "partial");
  // With an unreadable state the orphan is kept. The upload's temporary file is still removed,
  // since it is absent from want.
  dir_.Write("data/jobs.json", "not json");
  ASSERT_TRUE(proof_.RemoveLeftovers());
  want.push_back(orphan);
  std::sort(want.begin(), want.end());
  EXPECT_EQ(objects(), want);

  // A data folder that is a file could never store a job.
  proof_.DataDir = dir_.Write("data-file", "x");
  auto failed = proof_.RemoveLeftovers();
  ASSERT_FALSE(failed);
  // The error has the form "remove leftovers: open <path>: not a directory".
  EXPECT_EQ(failed.error().message(),
            "remove leftovers: open " + proof_.DataDir + ": not a directory");
}

}  // namespace
}  // namespace proof
