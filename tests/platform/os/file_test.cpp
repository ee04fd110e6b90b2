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

}  // namespace
}  // namespace platform::os
