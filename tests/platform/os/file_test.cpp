// Small shared services: quoting, trimming, times, lexical paths, files.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "platform/clock.h"
#include "platform/crypto.h"
#include "platform/file.h"
#include "platform/filepath.h"
#include "platform/strings.h"
#include "testing/testing.h"

namespace platform {
namespace {

TEST(QuoteTest, EscapesLikeGo) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"plates", R"("plates")"},
      {R"(D:\shows)", R"("D:\\shows")"},
      {"a\"b", R"("a\"b")"},
      {"\t\n\x01\x7f", R"("\t\n\x01\x7f")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"\xff", R"("\xff")"},
      {"\xc2\xa0", R"("\u00a0")"},
      {"\xef\xbb\xbf", R"("\ufeff")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(TrimSpaceTest, TrimsUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(TrimSpace("  a b \r\n"), "a b");
  EXPECT_EQ(TrimSpace("\xc2\xa0tok\xe2\x80\x83"), "tok");  // NBSP, EM SPACE
  EXPECT_EQ(TrimSpace("\xef\xbb\xbftok\n"), "\xef\xbb\xbftok");  // a BOM stays
  EXPECT_EQ(TrimSpace(" \t "), "");
}

TEST(ClockTest, FormatsUtcWithTrimmedFraction) {
  using namespace std::chrono;
  SystemTime base = sys_days{year{2026} / 12 / 15} + hours{2} + minutes{5} + seconds{52};
  EXPECT_EQ(FormatRFC3339(base), "2026-12-15T02:05:52Z");
  EXPECT_EQ(FormatRFC3339(base + milliseconds{120}), "2026-12-15T02:05:52.12Z");
  EXPECT_EQ(FormatRFC3339(base + nanoseconds{1}), "2026-12-15T02:05:52.000000001Z");
  auto parsed = ParseRFC3339("2026-12-15T03:05:52.12+01:00");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, base + milliseconds{120});
  EXPECT_FALSE(ParseRFC3339("2026-12-15 02:05:52Z"));
}

TEST(FilepathTest, CleansLexically) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "."},           {"/", "/"},         {"/shows//plates/", "/shows/plates"},
      {"a/./b", "a/b"},    {"a/../../x", "../x"}, {"/../x", "/x"},
      {"a/..", "."},       {"a\\b", "a\\b"},
  };
  for (const auto& c : cases) EXPECT_EQ(filepath::Clean(c.in), c.want) << c.in;
  EXPECT_TRUE(filepath::IsAbs("/x"));
  EXPECT_FALSE(filepath::IsAbs("x/y"));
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

TEST(CryptoTest, Sha256AndRandomHex) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  std::string r = RandomHex(30);
  EXPECT_EQ(r.size(), 60u);
  EXPECT_NE(r, RandomHex(30));
}

}  // namespace
}  // namespace platform
