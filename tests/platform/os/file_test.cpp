// Files, lexical paths and path flushing.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "platform/os/file.h"
#include "platform/os/path.h"
#include "testing/testing.h"

namespace platform::os {
namespace {

TEST(FilepathTest, CleansLexically) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "."},           {"/", "/"},         {"/shows//plates/", "/shows/plates"},
      {"a/./b", "a/b"},    {"a/../../x", "../x"}, {"/../x", "/x"},
      {"a/..", "."},       {"a\\b", "a\\b"},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::os::CleanPath(c.in), c.want) << c.in;
  EXPECT_TRUE(platform::os::IsAbsPath("/x"));
  EXPECT_FALSE(platform::os::IsAbsPath("x/y"));
}

TEST(FileTest, AtomicReplaceLeavesOnlyTheTargetWithItsMode) {
  testing_util::TempDir dir;
  std::string path = dir.Join("state.json");
  ASSERT_TRUE(WriteFileAtomic(path, "one", 0600));
  ASSERT_TRUE(WriteFileAtomic(path, "two", 0600));
  EXPECT_EQ(ReadFile(path).value(), "two");
  EXPECT_EQ(Stat(path)->mode, 0600u);
  int entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1);
  // A failed replace (missing folder) reports the platform error.
  auto bad = WriteFileAtomic(dir.Join("missing/x.json"), "x");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(ErrorKind::kNotFound));
}

TEST(FileTest, ErrorsKeepPlatformWordingAndKind) {
  auto missing = ReadFile("/nonexistent/tarnoval");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open /nonexistent/tarnoval: no such file or directory");
  EXPECT_TRUE(missing.error().Wrap("read root grants").Is(ErrorKind::kNotFound));
  testing_util::TempDir dir;
  ASSERT_TRUE(File::CreateExclusive(dir.Join("lock")));
  auto again = File::CreateExclusive(dir.Join("lock"));
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(ErrorKind::kAlreadyExists));
}

TEST(FileTest, PathsWithANulByteAreRefused) {
  testing_util::TempDir dir;
  std::string cut = dir.Join(std::string("a\0b", 3));  // would open <dir>/a
  dir.Write("a", "x");
  auto stat = Stat(cut);
  ASSERT_FALSE(stat);
  EXPECT_TRUE(stat.error().Is(ErrorKind::kInvalid)) << stat.error().message();
  EXPECT_FALSE(ReadFile(cut));
  EXPECT_FALSE(File::Create(cut));
  EXPECT_FALSE(MkdirAll(cut, 0700));
  EXPECT_FALSE(Remove(cut));
  EXPECT_TRUE(Stat(dir.Join("a")));  // the shorter path was never touched
}

TEST(FileTest, MkdirAllUsesTheModeForNewFolders) {
  testing_util::TempDir dir;
  std::string nested = dir.Join("a/b/c");
  ASSERT_TRUE(MkdirAll(nested, 0700));
  ASSERT_TRUE(MkdirAll(nested, 0700));
  EXPECT_EQ(Stat(nested)->mode, 0700u);
  EXPECT_EQ(Stat(dir.Join("a"))->mode, 0700u);
}

TEST(SyncPathTest, FlushesFilesAndReportsOpenErrors) {
  testing_util::TempDir dir;
  std::string file = dir.Write("spool/transfer-1.multipart", "data");
  EXPECT_TRUE(SyncPath(dir.path() + "/spool/../spool/transfer-1.multipart"));
  EXPECT_TRUE(SyncPath(file));

  auto missing = SyncPath(dir.Join("nope"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + dir.Join("nope") + ": no such file or directory");
  EXPECT_TRUE(missing.error().Is(platform::ErrorKind::kNotFound));

  EXPECT_TRUE(SyncPath(dir.Join("spool")));  // folders too, after a rename into them
}

TEST(TempNameTest, MatchesExactlyWhatCreateTempMakes) {
  testing_util::TempDir dir;
  for (const char* pattern : {"transfer-*.multipart", "upload-*.zip", "plain", "a*b*c"}) {
    auto made = File::CreateTemp(dir.path(), pattern);
    ASSERT_TRUE(made) << made.error().message();
    EXPECT_TRUE(IsTempName(BaseName(made->path()), pattern)) << made->path();
  }
  struct Case {
    std::string name;
    bool want;
  } cases[] = {
      {"transfer-0123456789abcdef.multipart", true},
      {"transfer-0123456789ABCDEF.multipart", false},  // never upper case
      {"transfer-0123456789abcde.multipart", false},   // a digit short
      {"transfer-0123456789abcdef0.multipart", false},
      {"transfer-0123456789abcdeg.multipart", false},
      {"transfer-0123456789abcdef.multipart.bak", false},
      {"xtransfer-0123456789abcdef.multipart", false},
      {"transfer-.multipart", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsTempName(c.name, "transfer-*.multipart"), c.want) << c.name;
  }
}

TEST(RemoveFilesIfTest, RemovesOnlyMatchingRegularFilesAndFollowsNoLink) {
  testing_util::TempDir dir;
  std::string folder = dir.Join("spool");
  dir.Write("spool/old-1", "x");
  dir.Write("spool/old-2", "x");
  dir.Write("spool/keep", "x");
  dir.Write("spool/old-dir/old-3", "x");  // a folder, and nothing below it is looked at
  std::string outside = dir.Write("outside/old-target", "precious");
  std::filesystem::create_symlink(outside, folder + "/old-link");
  std::filesystem::create_symlink(dir.Join("outside"), folder + "/old-folder-link");

  auto removed = RemoveFilesIf(folder, [](std::string_view name) { return name.starts_with("old-"); });
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_EQ(*removed, (std::vector<std::string>{"old-1", "old-2"}));
  EXPECT_EQ(ReadDirNames(folder).value(),
            (std::vector<std::string>{"keep", "old-dir", "old-folder-link", "old-link"}));
  EXPECT_EQ(ReadDirNames(dir.Join("spool/old-dir")).value(), std::vector<std::string>{"old-3"});
  EXPECT_EQ(testing_util::ReadAll(outside), "precious");

  // Failures keep the platform's wording and kind.
  auto missing = RemoveFilesIf(dir.Join("missing"), [](std::string_view) { return true; });
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrorKind::kNotFound));
  auto file = RemoveFilesIf(dir.Join("spool/keep"), [](std::string_view) { return true; });
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().message(), "open " + dir.Join("spool/keep") + ": not a directory");
  EXPECT_TRUE(Stat(dir.Join("spool/keep")));
}

}  // namespace
}  // namespace platform::os
