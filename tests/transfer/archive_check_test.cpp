// The archive check made while an archive streams past must answer exactly
// as VerifyArchive answers for the stored file, the first failure included,
// and for this system's own archives without reading the file again.
#include "transfer/archive_check.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/base/crypto.h"
#include "platform/base/io.h"
#include "platform/zip/writer.h"
#include "testing/raw_zip.h"
#include "testing/testing.h"
#include "transfer/archive.h"

namespace {

struct Frame {
  std::string path;
  std::string data;
};

const std::vector<Frame> kFrames = {
    {"a/f_0001.exr", "one"},
    {"a/f_0002.exr", std::string(3 << 20, 'x') + "two"},  // spans many pieces
    {"a/f_0003.exr", ""},
    {"a/f_0007.exr", "seven"},
};

model::SequenceManifest manifestOf(const std::vector<Frame>& frames) {
  model::SequenceManifest m;
  m.files.emplace();
  int64_t n = 1;
  for (const Frame& f : frames) {
    m.files->push_back(
        {f.path, n++, static_cast<int64_t>(f.data.size()), platform::Sha256Hex(f.data)});
  }
  return m;
}

// An archive as this system's writer makes it: data descriptors, sizes
// only in the directory.
std::string written(const std::vector<Frame>& members) {
  platform::StringWriter out;
  platform::zip::ZipWriter zip(out);
  for (const Frame& f : members) {
    auto w = zip.CreateMember(f.path);
    EXPECT_TRUE(w && (*w)->Write(f.data).has_value());
  }
  EXPECT_TRUE(zip.Close().has_value());
  return out.data();
}

// Stored members with their sizes in the local headers and no descriptors.
std::string laidOut(const std::vector<Frame>& members) {
  std::string records;
  std::vector<std::string> entries;
  for (const Frame& f : members) {
    auto fields = testing_util::StoredZipFields(f.path, f.data);
    entries.push_back(
        testing_util::ZipCentralHeader(fields, static_cast<uint32_t>(records.size())));
    records += testing_util::ZipLocalHeader(fields) + f.data;
  }
  return testing_util::LayOutZip(records, entries);
}

// Replaces the first occurrence of what at or after from.
std::string patched(std::string zip, const std::string& what, const std::string& with,
                    size_t from = 0) {
  size_t at = zip.find(what, from);
  EXPECT_NE(at, std::string::npos) << what;
  if (at != std::string::npos) zip.replace(at, what.size(), with);
  return zip;
}

std::string outcome(const platform::Status& s) { return s ? "ok" : s.error().message(); }

TEST(ArchiveCheck, AnswersAsVerifyArchiveDoes) {
  const auto manifest = manifestOf(kFrames);
  const Frame f1 = kFrames[0], f2 = kFrames[1], f3 = kFrames[2], f7 = kFrames[3];
  const std::string good = written(kFrames);
  // The directory entry of the last member, reached past its local header.
  const size_t directory = good.find("PK\x01\x02");
  std::string deflated;
  auto df = testing_util::DeflatedZipFields(f1.path, f1.data, &deflated);
  struct Case {
    std::string name;
    std::string zip;
    bool alone;  // told from the stream without the stored file
  } cases[] = {
      {"exact", good, true},
      {"explicit sizes", laidOut(kFrames), true},
      // A member the manifest does not name cannot be followed through a
      // data descriptor, but can when its local header gives its size.
      {"extra member", written({f1, f2, f3, f7, {"notes.txt", "hi"}}), false},
      {"extra member, explicit sizes", laidOut({f1, f2, f3, f7, {"notes.txt", "hi"}}), true},
      {"unsafe name first", written({{"../x.exr", "x"}, f1}), false},
      {"unsafe name first, explicit sizes", laidOut({{"../x.exr", "x"}, f1}), true},
      {"duplicate", written({f1, f2, f1, f3, f7}), true},
      {"same length, other contents", written({f1, {f2.path, std::string(f2.data.size(), 'y')}, f3, f7}),
       true},
      {"contents altered after their CRC-32", patched(good, "seven", "SEVEN"), true},
      {"altered contents, then an unexpected member",
       patched(laidOut({f1, f2, f3, f7, {"notes.txt", "hi"}}), "one", "ONE"), true},
      {"unexpected member, then altered contents",
       patched(laidOut({f1, {"notes.txt", "hi"}, f2, f3, f7}), "seven", "SEVEN"), true},
      {"altered contents, then a directory entry its record contradicts",
       patched(patched(good, "one", "ONE"), "a/f_0007.exr", "a/f_0008.exr", directory), true},
      {"missing two", written({f2, f3}), true},
      {"nothing", written({}), true},
      {"longer than the manifest says", written({f1, {f2.path, f2.data + "!"}, f3, f7}), false},
      {"deflated member",
       testing_util::LayOutZip(testing_util::ZipLocalHeader(df) + deflated,
                               {testing_util::ZipCentralHeader(df, 0)}),
       false},
      {"no archive", "not a zip at all", true},
  };
  testing_util::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.Write("stored.zip", c.zip);
    const std::string want = outcome(transfer::VerifyArchive(path, manifest));
    for (size_t step : {size_t{0}, size_t{7}, size_t{65536}}) {
      if (step == 7 && c.zip.size() > (1 << 20)) continue;
      SCOPED_TRACE(step);
      transfer::ArchiveCheck check(manifest);
      if (step == 0) step = c.zip.size() + 1;
      for (size_t at = 0; at < c.zip.size(); at += step) check.Write(c.zip.substr(at, step));
      // Told alone: the stored file is never opened, so a wrong path does
      // not matter.
      const std::string stored = c.alone ? dir.Join("never-read.zip") : path;
      EXPECT_EQ(outcome(check.Verify(platform::Context::Background(), stored, manifest)), want);
    }
  }
}

// A check made without the manifest (the payload came first) and one whose
// context has ended answer as VerifyArchive does too.
TEST(ArchiveCheck, WithoutLengthsOrTimeItAnswersAsVerifyArchive) {
  const auto manifest = manifestOf(kFrames);
  const std::string zip = written(kFrames);
  testing_util::TempDir dir;
  const std::string path = dir.Write("stored.zip", zip);

  transfer::ArchiveCheck blind{model::SequenceManifest{}};
  blind.Write(zip);
  EXPECT_EQ(outcome(blind.Verify(platform::Context::Background(), path, manifest)), "ok");

  auto ended = platform::Context::WithCancel(platform::Context::Background());
  ended->Cancel();
  transfer::ArchiveCheck late(manifest);
  late.Write(zip);
  EXPECT_EQ(outcome(late.Verify(ended, dir.Join("never-read.zip"), manifest)),
            outcome(transfer::VerifyArchive(ended, path, manifest)));
  EXPECT_EQ(outcome(transfer::VerifyArchive(ended, path, manifest)), "context canceled");
}

}  // namespace
