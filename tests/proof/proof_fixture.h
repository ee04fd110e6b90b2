// The proof control plane over real HTTP, shared by its tests: uploads
// built the way the batch submitter builds them, sent to a server on a
// loopback port the system picks.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/base/crypto.h"
#include "platform/http/client.h"
#include "platform/json/json.h"
#include "platform/mime/multipart.h"
#include "proof/server.h"
#include "roots/resolve.h"
#include "testing/local_server.h"
#include "testing/testing.h"
#include "transfer/archive.h"

namespace proof {

namespace fs = std::filesystem;
using platform::json::Value;

// The fixture's server is configured with this token, and request() sends it as a Bearer
// credential. The 401 cases in the server tests send other values.
inline constexpr char kRelayToken[] = "relay-secret";

// One multipart part. When file is true the part is written with CreateFormFile under the file
// name name + ".zip"; otherwise it is a plain form field.
struct Part {
  std::string name;
  std::string content;
  bool file = false;
};

// An HTTP answer as the tests see it. json stays null when the body does not parse.
struct Answer {
  int status = 0;
  std::string contentType;
  std::string body;
  Value json;
  // Returns an empty string unless the body is a JSON object with an "error" key. Comparing
  // error() with "" therefore checks that no error was reported.
  std::string error() const {
    return json.is_object() && json.contains("error") ? json["error"].get<std::string>() : "";
  }
};

inline uint32_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // Only the permission bits are kept, so 0600 can be compared without the file-type bits. A
  // failed stat is recorded and yields 0 from the zeroed struct.
  return st.st_mode & 0777;
}

class ProofServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Writes frames 1 to 3 as "frame 1" to "frame 3" under root/. The failure tests look for these
    // texts inside the archive and the body.
    for (int i = 1; i <= 3; ++i) writeFrame(i, "frame " + std::to_string(i));
    // Root id "renders" is granted over dir_/root, which is the root_id that resolve() names.
    grants_ = {{"renders", dir_.Join("root")}};
    draft_.batch_id = "batch-1";
    draft_.project_id = "proj-1";
    draft_.workload = "denoise";
    proof_.RelayToken = kRelayToken;
    proof_.DataDir = dir_.Join("data");
    proof_.Evidence = evidence::New(dir_.Join("evidence/proof.jsonl"));
    // The server is configured before its handler is handed to a loopback server, and base_
    // records the URL that send() prefixes to every path.
    http_ = std::make_unique<testing_util::LocalServer>(proof_.Handler());
    base_ = http_->url();
  }

  void writeFrame(int n, const std::string& data) {
    char name[32];
    // For n = 2 the name is "root/f_0002.exr", which matches the %04d pattern given to resolve().
    std::snprintf(name, sizeof name, "root/f_%04d.exr", n);
    dir_.Write(name, data);
  }

  // Resolves frames 1 to 3 under the "renders" root into a manifest. The batch and item arguments
  // let tests make distinct jobs.
  model::SequenceManifest resolve(const std::string& batch = "batch-1",
                                  const std::string& item = "shot-010") {
    model::BatchDraft draft = draft_;
    draft.batch_id = batch;
    model::SequenceItem it;
    it.item_id = item;
    it.root_id = "renders";
    it.pattern = "f_%04d.exr";
    it.start = 1;
    it.end = 3;
    auto m = roots::Resolve(grants_, draft, it);
    EXPECT_TRUE(m) << m.error().message();
    return *m;
  }

  // Writes into memory the ZIP archive of the files that m lists from dir_/root, giving the bytes
  // a payload part carries.
  std::string archive(const model::SequenceManifest& m) {
    platform::StringWriter out;
    auto written = transfer::WriteArchive(out, dir_.Join("root"), m);
    EXPECT_TRUE(written) << written.error().message();
    return out.data();
  }

  static std::string manifestText(const model::SequenceManifest& m) {
    return platform::json::Marshal(model::ToJSON(m)) + "\n";
  }

  // The sound upload: the manifest first, then the payload as a file part.
  std::vector<Part> parts(const model::SequenceManifest& m) {
    return {{"manifest", manifestText(m)}, {"payload", archive(m), true}};
  }

  // The request a Relay forwards: body, relay token and body digest.
  static platform::http::HttpRequest request(const std::vector<Part>& ps) {
    platform::StringWriter body;
    platform::mime::MultipartWriter mw(body);
    for (const auto& p : ps) {
      auto w = p.file ? mw.CreateFormFile(p.name, p.name + ".zip") : mw.CreateFormField(p.name);
      EXPECT_TRUE(w);
      EXPECT_TRUE((*w)->Write(p.content));
    }
    EXPECT_TRUE(mw.Close());
    platform::http::HttpRequest req;
    req.method = "POST";
    req.body_bytes = body.data();
    req.headers.Set("Authorization", std::string("Bearer ") + kRelayToken);
    req.headers.Set("Content-Type", mw.ContentType());
    req.headers.Set("X-Tarnoval-Transfer-ID", "transfer-1");
    req.headers.Set("X-Tarnoval-Agent-ID", "agent-1");
    req.headers.Set("X-Tarnoval-Relay-ID", "relay-1");
    // The digest covers the finished body. A test that changes the body afterwards must set this
    // header again, or the upload fails the checksum check first.
    req.headers.Set("X-Tarnoval-Relay-Body-SHA256", platform::Sha256Hex(body.data()));
    return req;
  }

  Answer send(platform::http::HttpRequest req, const std::string& path = "/v1/sequence-uploads") {
    req.url = base_ + path;
    auto resp = platform::http::DefaultClient().Do(platform::Context::Background(), req);
    EXPECT_TRUE(resp) << resp.error().message();
    // A transport failure yields an Answer with status 0 and no JSON.
    if (!resp) return {};
    Answer a{resp->status_code, resp->headers.Get("Content-Type"), resp->body, nullptr};
    if (auto v = platform::json::Parse(resp->body)) a.json = *v;
    return a;
  }
  Answer upload(const std::vector<Part>& ps) { return send(request(ps)); }
  Answer get(const std::string& path) {
    platform::http::HttpRequest req;
    return send(req, path);
  }

  std::string jobsFile() const { return dir_.Join("data/jobs.json"); }
  std::string objectsDir() const { return dir_.Join("data/objects"); }
  // The error_code form of the iterator yields an empty list when objects/ does not exist, instead
  // of throwing. The names are sorted so they can be compared with a literal vector.
  std::vector<std::string> objects() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(objectsDir(), ec)) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  std::vector<Value> evidenceLines() const {
    std::vector<Value> lines;
    std::string text = testing_util::ReadAll(dir_.Join("evidence/proof.jsonl"));
    // Splits the evidence file at newlines and parses each line as one JSON value.
    for (size_t at = 0; at < text.size();) {
      size_t nl = text.find('\n', at);
      lines.push_back(*platform::json::Parse(text.substr(at, nl - at)));
      at = nl + 1;
    }
    return lines;
  }

  testing_util::TempDir dir_;
  roots::Grants grants_;
  model::BatchDraft draft_;
  Server proof_;
  std::unique_ptr<testing_util::LocalServer> http_;
  std::string base_;
};

}  // namespace proof
