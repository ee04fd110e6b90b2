/*
 * Tests reading a token from a file and checking an Authorization header against it. ReadToken
 * trims white space from both ends of the file, fails on a file that is blank or missing, and
 * ValidBearer accepts only an exact "Bearer " prefix followed by the token byte for byte.
 */
#include "auth/token.h"

#include <gtest/gtest.h>

#include "platform/os/file.h"
#include "platform/base/strings.h"
#include "testing/basics.h"

namespace auth {
namespace {

TEST(ReadToken, Trimming) {
  struct Case {
    const char* name;
    std::string content;
    std::string want;
  };
  // ASCII and Unicode white space, including no-break, ideographic, line separator and next line
  // characters, is trimmed from both ends; inner spaces and a leading UTF-8 byte order mark stay
  // in the token.
  Case cases[] = {
      {"crlf", "s3cret\r\n", "s3cret"},
      {"spaces tabs and vertical white space", " \t\v\f s3cret \n", "s3cret"},
      {"unicode white space", "\u00a0\u3000s3cret\u2028\u0085", "s3cret"},
      {"inner space kept", "two words\n", "two words"},
      {"byte order mark kept", "\xef\xbb\xbfs3cret\n", "\xef\xbb\xbfs3cret"},
  };
  testing_util::TempDir dir;
  for (const auto& c : cases) {
    auto token = ReadToken(dir.Write("token", c.content));
    ASSERT_TRUE(token) << c.name << ": " << token.error().message();
    EXPECT_EQ(*token, c.want) << c.name;
  }
}

TEST(ReadToken, Failures) {
  testing_util::TempDir dir;
  // A file holding only white space trims to nothing, which is an error whose message quotes the
  // path.
  std::string blank = dir.Write("blank", " \r\n\t\u00a0");
  auto empty = ReadToken(blank);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "token file " + platform::Quote(blank) + " is empty");

  std::string missing = dir.Join("missing");
  auto gone = ReadToken(missing);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Is(platform::ErrorKind::kNotFound));
  // A missing file keeps the not-found kind and the exact message of the underlying file read.
  EXPECT_EQ(gone.error().message(), platform::os::ReadFile(missing).error().message());
}

TEST(ValidBearer, Cases) {
  struct Case {
    std::string header;
    std::string expected;
    bool want;
  };
  // The scheme is case sensitive and needs exactly one space; any extra, missing or changed byte
  // fails, an empty expected token never matches, and an embedded NUL is compared like any other
  // byte.
  Case cases[] = {
      {"Bearer tok", "tok", true},
      {"bearer tok", "tok", false},
      {"BEARER tok", "tok", false},
      {"Bearertok", "tok", false},
      {"Basic tok", "tok", false},
      {"Bearer tok ", "tok", false},
      {"Bearer  tok", "tok", false},
      {"Bearer to", "tok", false},
      {"Bearer tol", "tok", false},
      {"Bearer Tok", "tok", false},
      {"Bearer ", "", false},
      {"Bearer x", "", false},
      {"tok", "tok", false},
      {"", "tok", false},
      {std::string("Bearer a\0b", 10), std::string("a\0b", 3), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidBearer(c.header, c.expected), c.want) << '"' << c.header << "\" vs \"" << c.expected << '"';
  }
}

}  // namespace
}  // namespace auth
