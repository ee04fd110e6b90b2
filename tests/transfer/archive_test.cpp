/*
 * Tests writing and verifying sequence archives. MakeManifest lays frames under dir/root and
 * builds the manifest that WriteArchive reads from and VerifyArchive checks against, and Archive
 * collects WriteArchive's output in a string. The product's own archives are inspected with
 * Python's zipfile, zipinfo and unzip; odd layouts its writer never makes come from PythonZips or
 * the raw_zip helpers. SwappingWriter changes the filesystem from inside the output stream, so a
 * test can act while WriteArchive is partway through. FileSHA256 is checked for digest, count and
 * a missing file.
 */
#include "transfer/archive.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/base/crypto.h"
#include "platform/os/file.h"
#include "platform/base/io.h"
#include "platform/base/strings.h"
#include "platform/zip/writer.h"
#include "platform/zip/reader.h"
#include "testing/raw_zip.h"
#include "testing/testing.h"

namespace {

using testing_util::RunShell;

struct Frame {
  std::string path;
  std::string data;
};

// The second frame is 3145728 bytes plus "second", 3145734 in all, the size the Python check
// expects; the third is empty.
const std::vector<Frame> kFrames = {
    {"a/f_0001.exr", "first frame"},
    {"a/f_0002.exr", std::string(3 << 20, 'x') + "second"},  // spans buffers
    {"a/f_0003.exr", ""},
};

// Writes frames under dir/root and returns their manifest.
model::SequenceManifest MakeManifest(const testing_util::TempDir& dir,
                                     const std::vector<Frame>& frames) {
  model::SequenceManifest m;
  m.batch_id = "batch-1";
  m.item_id = "shot-010";
  m.root_id = "renders";
  m.pattern = "a/f_%04d.exr";
  m.files.emplace();
  // Frame numbers follow list order from 1, so kFrames gives start 1 and end 3, and an empty list
  // gives end 0.
  int64_t frame = 1;
  for (const Frame& f : frames) {
    // Written under root/, the folder Archive passes to WriteArchive.
    dir.Write("root/" + f.path, f.data);
    m.files->push_back({f.path, frame++, static_cast<int64_t>(f.data.size()),
                        platform::Sha256Hex(f.data)});
  }
  m.start = 1;
  m.end = frame - 1;
  return m;
}

std::string Archive(const testing_util::TempDir& dir, const model::SequenceManifest& m) {
  platform::StringWriter out;
  // On failure the test is marked failed but whatever was written is still returned.
  auto s = transfer::WriteArchive(out, dir.Join("root"), m);
  EXPECT_TRUE(s.has_value()) << s.error().message();
  return out.data();
}

TEST(WriteArchive, MembersInManifestOrderStoredReadOnlyAtEpoch) {
  testing_util::TempDir dir;
  auto m = MakeManifest(dir, kFrames);
  std::string zip = Archive(dir, m);
  // A second run must give identical bytes, so nothing in the archive varies between runs.
  EXPECT_EQ(zip, Archive(dir, m));
  std::string path = dir.Write("seq.zip", zip);

  // Prints each member's name, method (0 is stored), the Unix mode from the top 16 bits of its
  // external attributes, and its size.
  auto py = RunShell("python3 -c '"
                     "import sys, zipfile\n"
                     "z = zipfile.ZipFile(sys.argv[1])\n"
                     "for i in z.infolist():\n"
                     "    print(i.filename, i.compress_type, oct(i.external_attr >> 16), i.file_size)\n"
                     "' " + path);
  // Mode 0o100444 is a regular file readable by all and writable by none; 11 is the length of
  // "first frame".
  EXPECT_EQ(py.out,
            "a/f_0001.exr 0 0o100444 11\n"
            "a/f_0002.exr 0 0o100444 3145734\n"
            "a/f_0003.exr 0 0o100444 0\n");
  // TZ=UTC with -T prints the stamp in UTC, so the expected 19700101.000000 holds on any host.
  auto info = RunShell("TZ=UTC zipinfo -T " + path);
  EXPECT_NE(info.out.find("-r--r--r--  2.0 unx       11 bX stor 19700101.000000 a/f_0001.exr"),
            std::string::npos)
      << info.out;
  // unzip -tq exits 0 only when every member tests good.
  EXPECT_EQ(RunShell("unzip -tq " + path).status, 0);

  auto v = transfer::VerifyArchive(path, m);
  EXPECT_TRUE(v.has_value()) << v.error().message();
}

TEST(WriteArchive, DeletedFileFailsAfterClosingTheArchive) {
  testing_util::TempDir dir;
  auto m = MakeManifest(dir, kFrames);
  ASSERT_TRUE(platform::os::Remove(dir.Join("root/a/f_0002.exr")).has_value());
  platform::StringWriter out;
  auto s = transfer::WriteArchive(out, dir.Join("root"), m);
  ASSERT_FALSE(s.has_value());
  // The error names the manifest path in quotes and keeps the not-found kind of the failed open.
  EXPECT_TRUE(s.error().message().starts_with("open granted file \"a/f_0002.exr\": "))
      << s.error().message();
  EXPECT_TRUE(s.error().Is(platform::ErrorKind::kNotFound)) << s.error().message();

  // The stream ends with a directory of the one member written before.
  auto zr = platform::zip::ZipReader::Open(dir.Write("partial.zip", out.data()));
  ASSERT_TRUE(zr.has_value()) << zr.error().message();
  // Only the member written before the failure is listed; the missing file leaves no entry.
  ASSERT_EQ(zr->members().size(), 1u);
  EXPECT_EQ(zr->members()[0].name, "a/f_0001.exr");
}

TEST(WriteArchive, PathLeavingTheRootIsRefused) {
  testing_util::TempDir dir;
  auto m = MakeManifest(dir, {{"a/f_0001.exr", "x"}});
  // outside.exr lies beside root, so "../outside.exr" from root would reach it.
  dir.Write("outside.exr", "secret");
  (*m.files)[0].path = "../outside.exr";
  platform::StringWriter out;
  auto s = transfer::WriteArchive(out, dir.Join("root"), m);
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().message().starts_with("open granted file \"../outside.exr\": "))
      << s.error().message();
  // None of the outside bytes may reach the output, not even as part of a member.
  EXPECT_EQ(out.data().find("secret"), std::string::npos);
}

// Passes bytes on to out and, once more than after bytes have passed, gives
// the granted folder's path to a link to another folder.
class SwappingWriter : public platform::Writer {
 public:
  SwappingWriter(platform::Writer& out, std::string root, std::string other, size_t after)
      : out_(out), root_(std::move(root)), other_(std::move(other)), after_(after) {}
  // The swap happens on the first write that takes the running total past after; with after 0 that
  // is the first non-empty write, and that write still goes on to out.
  platform::Status Write(std::string_view data) override {
    written_ += data.size();
    if (!swapped_ && written_ > after_) {
      swapped_ = true;
      // Renaming keeps the real folder for Restore while the link takes its name.
      std::filesystem::rename(root_, root_ + ".away");
      std::filesystem::create_directory_symlink(other_, root_);
    }
    return out_.Write(data);
  }
  // Expects the swap to have happened: removes the link and renames the real folder back.
  void Restore() {
    std::filesystem::remove(root_);
    std::filesystem::rename(root_ + ".away", root_);
  }

 private:
  platform::Writer& out_;
  std::string root_, other_;
  size_t after_;
  size_t written_ = 0;
  bool swapped_ = false;
};

// The folder is opened once per archive: swapping its path for a link to an
// outside folder (same names, other bytes) while the archive is written
// changes nothing in it.
TEST(WriteArchive, FolderSwappedMidArchiveAddsNothingFromOutside) {
  testing_util::TempDir dir;
  // Three frames of 2 MiB each, filled with a, b and c.
  const size_t size = 2 << 20;
  auto m = MakeManifest(dir, {{"a/f_0001.exr", std::string(size, 'a')},
                              {"a/f_0002.exr", std::string(size, 'b')},
                              {"a/f_0003.exr", std::string(size, 'c')}});
  // Same names under outside, filled with '#', so any byte read through the link is recognisable.
  for (const auto& f : *m.files) dir.Write("outside/" + f.path, std::string(size, '#'));
  // The expected archive is made before any swap.
  const std::string want = Archive(dir, m);
  // At the first bytes (the first file is open, the others not yet), and
  // halfway through the second file.
  for (size_t after : {size_t{0}, size + size / 2}) {
    SCOPED_TRACE(after);
    platform::StringWriter out;
    SwappingWriter swapping(out, dir.Join("root"), dir.Join("outside"), after);
    auto s = transfer::WriteArchive(swapping, dir.Join("root"), m);
    // Restored before the assertions, so a failing ASSERT does not leave the link for the next
    // round.
    swapping.Restore();
    ASSERT_TRUE(s.has_value()) << s.error().message();
    // Any run of 64 '#' bytes in the output would be outside data.
    EXPECT_EQ(out.data().find(std::string(64, '#')), std::string::npos);
    EXPECT_EQ(out.data(), want);
  }
}

// A member of a hand-made archive; attr and deflate as Python's zipfile
// takes them.
struct RawMember {
  std::string name;
  std::string data;
  // nullopt gets the script's default of a regular file with mode 0644 in the high bits.
  std::optional<uint32_t> attr = std::nullopt;
  bool deflate = false;
};

// Builds archives with Python's zipfile, which writes whatever it is told,
// in one run; returns their paths.
std::vector<std::string> PythonZips(const testing_util::TempDir& dir,
                                    const std::vector<std::vector<RawMember>>& archives) {
  nlohmann::json layout = nlohmann::json::array();
  std::vector<std::string> paths;
  for (const auto& members : archives) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& m : members) {
      // Contents go hex-encoded so any bytes survive the JSON.
      list.push_back({{"name", m.name},
                      {"data", platform::HexEncode(m.data)},
                      {"attr", m.attr ? nlohmann::json(*m.attr) : nlohmann::json()},
                      {"deflate", m.deflate}});
    }
    // Paths are built0.zip, built1.zip and on, in list order.
    paths.push_back(dir.Join("built" + std::to_string(paths.size()) + ".zip"));
    layout.push_back({{"path", paths.back()}, {"members", list}});
  }
  std::string layout_path = dir.Write("layout.json", layout.dump());
  // Every archive is built in one Python run, with a fixed timestamp and the given attributes and
  // method.
  std::string script = dir.Write("build.py", R"(
import json, sys, zipfile
for a in json.load(open(sys.argv[1])):
    with zipfile.ZipFile(a['path'], 'w') as z:
        for m in a['members']:
            i = zipfile.ZipInfo(m['name'], (1980, 1, 1, 0, 0, 0))
            i.create_system = 3
            i.external_attr = (0o100644 << 16) if m['attr'] is None else m['attr']
            i.compress_type = zipfile.ZIP_DEFLATED if m['deflate'] else zipfile.ZIP_STORED
            z.writestr(i, bytes.fromhex(m['data']))
)");
  auto r = RunShell("python3 " + script + " " + layout_path);
  // RunShell folds standard error into out, so a Python traceback shows up here.
  EXPECT_EQ(r.status, 0) << r.out;
  return paths;
}

TEST(VerifyArchive, FirstFailingTestGivesTheMessage) {
  testing_util::TempDir dir;
  const std::vector<Frame> frames = {{"a/f_0001.exr", "one"}, {"a/f_0002.exr", "two"},
                                     {"a/f_0007.exr", "seven"}};
  const RawMember f1{"a/f_0001.exr", "one"}, f2{"a/f_0002.exr", "two"},
      f7{"a/f_0007.exr", "seven"};
  struct Case {
    std::string label;
    std::vector<RawMember> members;
    std::string error;  // empty: valid
  };
  // Each archive's first failure decides the message; "parent" puts a valid member first, so the
  // check must go past it.
  const std::vector<Case> cases = {
      {"exact", {f1, f2, f7}, ""},
      {"any order, deflated", {f7, {"a/f_0001.exr", "one", {}, true}, f2}, ""},
      {"extra member", {f1, f2, f7, {"notes.txt", "hi"}}, "unexpected archive member \"notes.txt\""},
      {"parent", {f1, {"../x.exr", "x"}}, "unsafe archive member \"../x.exr\""},
      {"absolute", {{"/x.exr", "x"}}, "unsafe archive member \"/x.exr\""},
      {"double slash", {{"a//b.exr", "x"}}, "unsafe archive member \"a//b.exr\""},
      {"dot element", {{"a/./f_0001.exr", "one"}}, "unsafe archive member \"a/./f_0001.exr\""},
      {"inner parent", {{"a/../../x", "x"}}, "unsafe archive member \"a/../../x\""},
      {"folder entry", {{"frames/", "", 040755u << 16 | 0x10}},
       "unsafe archive member \"frames/\""},
      {"backslash is no separator", {{"a\\..\\x", "x"}}, "unexpected archive member \"a\\\\..\\\\x\""},
      {"link", {{"a/f_0001.exr", "x", 0120777u << 16}},
       "archive member \"a/f_0001.exr\" is not a regular file"},
      {"folder without slash", {{"a/f_0001.exr", "", 040755u << 16}},
       "archive member \"a/f_0001.exr\" is not a regular file"},
      {"duplicate", {f1, f2, f1, f7}, "duplicate archive member \"a/f_0001.exr\""},
      {"size", {f1, {"a/f_0002.exr", "two!"}, f7}, "size mismatch for \"a/f_0002.exr\""},
      {"same length, new CRC", {f1, {"a/f_0002.exr", "TWO"}, f7},
       "checksum mismatch for \"a/f_0002.exr\""},
      {"missing two", {f2}, "archive missing members: [a/f_0001.exr a/f_0007.exr]"},
      {"nothing", {}, "archive missing members: [a/f_0001.exr a/f_0002.exr a/f_0007.exr]"},
  };
  // One manifest serves every case: frames 1, 2 and 7.
  auto manifest = MakeManifest(dir, frames);
  std::vector<std::vector<RawMember>> archives;
  for (const Case& c : cases) archives.push_back(c.members);
  // paths[i] is the archive for cases[i], as archives were pushed in case order.
  const auto paths = PythonZips(dir, archives);
  ASSERT_EQ(paths.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    auto s = transfer::VerifyArchive(paths[i], manifest);
    if (c.error.empty()) {
      EXPECT_TRUE(s.has_value()) << c.label << ": " << s.error().message();
    } else {
      ASSERT_FALSE(s.has_value()) << c.label;
      EXPECT_EQ(s.error().message(), c.error) << c.label;
    }
  }
}

TEST(VerifyArchive, EmptyNameIsUnsafe) {
  testing_util::TempDir dir;
  platform::StringWriter out;
  platform::zip::ZipWriter zip(out);
  ASSERT_TRUE(zip.CreateMember("").has_value());
  ASSERT_TRUE(zip.Close().has_value());
  // The empty name is refused as unsafe even though every manifest file is missing too.
  auto s = transfer::VerifyArchive(dir.Write("e.zip", out.data()), MakeManifest(dir, kFrames));
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "unsafe archive member \"\"");
}

TEST(VerifyArchive, AlteredContentsWithOldCrcFailInTheReader) {
  testing_util::TempDir dir;
  auto m = MakeManifest(dir, {{"a/f_0001.exr", "original bytes"}});
  std::string zip = Archive(dir, m);
  size_t at = zip.find("original");
  ASSERT_NE(at, std::string::npos);
  // Eight bytes replaced by eight keep every size and change only the contents, so the reader's
  // CRC check fails rather than the manifest check.
  zip.replace(at, 8, "ORIGINAL");
  auto s = transfer::VerifyArchive(dir.Write("altered.zip", zip), m);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "zip: checksum error");
}

TEST(VerifyArchive, UppercaseDigestsNeverVerify) {
  testing_util::TempDir dir;
  auto m = MakeManifest(dir, kFrames);
  std::string path = dir.Write("seq.zip", Archive(dir, m));
  for (auto& f : *m.files) {
    // Digests are compared as exact strings, so the first member already fails.
    for (char& c : f.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  auto s = transfer::VerifyArchive(path, m);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "checksum mismatch for \"a/f_0001.exr\"");
}

TEST(VerifyArchive, EmptyManifestAndEmptyArchive) {
  testing_util::TempDir dir;
  model::SequenceManifest m;
  std::string zip = Archive(dir, m);  // files absent
  m.files.emplace();                  // and present but empty
  // An absent and an empty file list give the same bytes.
  EXPECT_EQ(zip, Archive(dir, m));
  std::string path = dir.Write("empty.zip", zip);
  EXPECT_EQ(RunShell("python3 -c 'import sys, zipfile; print(len(zipfile.ZipFile(sys.argv[1]).infolist()))' " + path).out,
            "0\n");
  auto s = transfer::VerifyArchive(path, m);
  EXPECT_TRUE(s.has_value()) << s.error().message();
}

// One deflated record of zeros under eight directory entries, against a
// manifest that claims eight such files: every entry would decompress the
// same bytes again. Refused from the layout alone.
TEST(VerifyArchive, EntriesSharingOneRecordAreRefusedBeforeInflating) {
  testing_util::TempDir dir;
  // 16 MiB of zeros; the eight entries together would inflate 128 MiB.
  const std::string zeros(16 << 20, '\0');
  std::string deflated;
  const testing_util::ZipFields record =
      testing_util::DeflatedZipFields("a/f_0001.exr", zeros, &deflated);
  const std::string digest = platform::Sha256Hex(zeros);
  model::SequenceManifest m;
  m.files.emplace();
  std::vector<std::string> entries;
  for (int i = 1; i <= 8; ++i) {
    testing_util::ZipFields entry = record;
    entry.name = "a/f_000" + std::to_string(i) + ".exr";
    // Every entry points at the one record at offset 0.
    entries.push_back(testing_util::ZipCentralHeader(entry, 0));
    // Each name is claimed with the right size and digest, so only the shared layout can be
    // refused.
    m.files->push_back({entry.name, i, static_cast<int64_t>(zeros.size()), digest});
  }
  const std::string path =
      dir.Write("bomb.zip",
                testing_util::LayOutZip(testing_util::ZipLocalHeader(record) + deflated, entries));
  auto s = transfer::VerifyArchive(path, m);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "zip: overlapping members");
}

TEST(VerifyArchive, StopsWhenItsContextHasEnded) {
  testing_util::TempDir dir;
  auto m = MakeManifest(dir, kFrames);
  std::string path = dir.Write("seq.zip", Archive(dir, m));
  auto ctx = platform::Context::WithCancel(platform::Context::Background());
  // Verifying succeeds with the context still live, so the later failure comes from cancelling
  // alone.
  ASSERT_TRUE(transfer::VerifyArchive(ctx, path, m).has_value());
  ctx->Cancel();
  auto s = transfer::VerifyArchive(ctx, path, m);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "context canceled");
  EXPECT_TRUE(s.error().Is(platform::ErrorKind::kCanceled));
}

TEST(VerifyArchive, NoArchiveFailsInTheReader) {
  testing_util::TempDir dir;
  model::SequenceManifest m;
  // An empty manifest, so the failure can only come from the reader.
  auto s = transfer::VerifyArchive(dir.Write("x.zip", "not a zip at all"), m);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "zip: not a valid zip file");
  // A missing path fails with the not-found kind.
  s = transfer::VerifyArchive(dir.Join("missing.zip"), m);
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().Is(platform::ErrorKind::kNotFound));
}

TEST(FileSHA256, DigestAndCount) {
  testing_util::TempDir dir;
  auto empty = transfer::FileSHA256(dir.Write("empty", ""));
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->sha256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(empty->bytes, 0);

  // 5 << 20 is 5242880 bytes, checked against the digest of the same data in memory.
  std::string data(5 << 20, 'z');
  auto big = transfer::FileSHA256(dir.Write("big", data));
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(big->sha256, platform::Sha256Hex(data));
  EXPECT_EQ(big->bytes, 5 << 20);

  auto missing = transfer::FileSHA256(dir.Join("missing"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(platform::ErrorKind::kNotFound));
}

}  // namespace
