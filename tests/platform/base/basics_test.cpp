/*
 * Tests base helpers: Quote's escaping, TrimSpace's Unicode white-space trimming, RFC 3339
 * formatting and parsing with range checks, and Sha256Hex with RandomHex.
 */
#include <gtest/gtest.h>

#include "platform/base/clock.h"
#include "platform/base/crypto.h"
#include "platform/base/strings.h"

namespace platform {
namespace {

TEST(QuoteTest, EscapesQuotesControlsAndInvalidUTF8) {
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
  // 120 ms prints as .12 because trailing fraction zeros are dropped, while a 1 ns offset keeps
  // all nine digits.
  EXPECT_EQ(FormatRFC3339(base + milliseconds{120}), "2026-12-15T02:05:52.12Z");
  EXPECT_EQ(FormatRFC3339(base + nanoseconds{1}), "2026-12-15T02:05:52.000000001Z");
  // The +01:00 offset is folded into UTC: 03:05 local is 02:05Z.
  auto parsed = ParseRFC3339("2026-12-15T03:05:52.12+01:00");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, base + milliseconds{120});
  // A space in place of T is rejected.
  EXPECT_FALSE(ParseRFC3339("2026-12-15 02:05:52Z"));
  // Times the clock cannot hold are refused, not wrapped around.
  EXPECT_TRUE(ParseRFC3339("2261-12-31T23:59:59Z"));
  EXPECT_FALSE(ParseRFC3339("4054-01-15T09:00:00Z"));
  EXPECT_FALSE(ParseRFC3339("1600-01-01T00:00:00Z"));
}

TEST(CryptoTest, Sha256AndRandomHex) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // 30 random bytes give 60 hex characters, and two calls differing shows the output is not fixed.
  std::string r = RandomHex(30);
  EXPECT_EQ(r.size(), 60u);
  EXPECT_NE(r, RandomHex(30));
}

}  // namespace
}  // namespace platform
