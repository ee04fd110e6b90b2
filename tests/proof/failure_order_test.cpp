// The proof control plane checks an upload's archive while the body streams
// in; a fault inside the archive must still never hide a failure that the
// checks before it find, and its own failure must be the one the stored
// file's check gives.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "proof_fixture.h"

namespace proof {
namespace {

// The archive of m with one frame's contents altered after their CRC-32
// was written, as a bad disk or a meddling hop would leave it.
std::string altered(std::string zip) {
  size_t at = zip.find("frame 2");
  EXPECT_NE(at, std::string::npos);
  zip.replace(at, 7, "FRAME 2");
  return zip;
}

using Change = std::function<void(platform::http::HttpRequest&)>;

// Every failure found before the archive check answers the same whether
// the archive is sound or altered.
TEST_F(ProofServerTest, AnAlteredArchiveNeverHidesAnEarlierFailure) {
  auto m = resolve();
  auto edited = m;
  edited.manifest_id = "manifest-00000000000000000000000000000000";
  const Part manifest{"manifest", manifestText(m)};
  const Change none;
  auto cut = [](platform::http::HttpRequest& r) {
    r.body_bytes->resize(r.body_bytes->size() - 10);
    r.headers.Set("X-Tarnoval-Relay-Body-SHA256", platform::Sha256Hex(*r.body_bytes));
  };
  struct Case {
    std::string name;
    std::function<std::vector<Part>(const Part& payload)> parts;
    Change change;
  } cases[] = {
      {"body cut off after the payload",
       [&](const Part& p) { return std::vector<Part>{manifest, p}; }, cut},
      {"body cut off inside the payload",
       [&](const Part& p) { return std::vector<Part>{manifest, p}; },
       [](platform::http::HttpRequest& r) {
         r.body_bytes->resize(r.body_bytes->find("frame 3"));
         r.headers.Set("X-Tarnoval-Relay-Body-SHA256", platform::Sha256Hex(*r.body_bytes));
       }},
      {"a second payload", [&](const Part& p) { return std::vector<Part>{manifest, p, p}; }, none},
      {"a second manifest", [&](const Part& p) { return std::vector<Part>{manifest, p, manifest}; },
       none},
      {"no manifest", [&](const Part& p) { return std::vector<Part>{p}; }, none},
      {"body checksum of another body", [&](const Part& p) { return std::vector<Part>{manifest, p}; },
       [](platform::http::HttpRequest& r) {
         r.headers.Set("X-Tarnoval-Relay-Body-SHA256", platform::Sha256Hex("other"));
       }},
      {"no body checksum", [&](const Part& p) { return std::vector<Part>{manifest, p}; },
       [](platform::http::HttpRequest& r) { r.headers.Del("X-Tarnoval-Relay-Body-SHA256"); }},
      {"broken seal",
       [&](const Part& p) { return std::vector<Part>{{"manifest", manifestText(edited)}, p}; },
       none},
      {"broken seal, payload first",
       [&](const Part& p) { return std::vector<Part>{p, {"manifest", manifestText(edited)}}; },
       none},
  };
  const std::string sound = archive(m);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Answer> answers;
    for (const std::string& zip : {sound, altered(sound)}) {
      auto req = request(c.parts({"payload", zip, true}));
      if (c.change) c.change(req);
      answers.push_back(send(req));
      EXPECT_FALSE(fs::exists(jobsFile()));
      EXPECT_EQ(objects(), std::vector<std::string>{});
    }
    EXPECT_EQ(answers[0].status, 400);
    EXPECT_FALSE(answers[0].error().empty()) << answers[0].body;
    EXPECT_EQ(answers[1].status, answers[0].status);
    EXPECT_EQ(answers[1].body, answers[0].body);
  }
}

// Archive failures, told from the stream or from the stored file, are
// those the stored file's check gives, the first of several included.
TEST_F(ProofServerTest, ArchiveFailuresAreThoseOfTheStoredFile) {
  auto m = resolve();
  const std::string sound = archive(m);
  const std::string bad = altered(sound);
  // Member f_0003.exr renamed in the directory only: its record disagrees.
  std::string contradicted = bad;
  contradicted.replace(contradicted.rfind("f_0003.exr"), 10, "f_0009.exr");
  auto shorter = m;
  shorter.files->pop_back();
  const std::string missing = archive(shorter);
  struct Case {
    std::string name;
    std::string zip;
    bool payloadFirst;
  } cases[] = {
      {"altered contents", bad, false},
      {"altered contents, payload first", bad, true},
      {"altered contents, then a contradicting directory entry", contradicted, false},
      {"a frame missing", missing, false},
      {"not an archive", "PK no zip here", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Part manifest{"manifest", manifestText(m)}, payload{"payload", c.zip, true};
    Answer a = upload(c.payloadFirst ? std::vector<Part>{payload, manifest}
                                     : std::vector<Part>{manifest, payload});
    auto want = transfer::VerifyArchive(dir_.Write("copy.zip", c.zip), m);
    ASSERT_FALSE(want.has_value());
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.error(), "archive verification: " + want.error().message());
    EXPECT_FALSE(fs::exists(jobsFile()));
    EXPECT_EQ(objects(), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace proof
