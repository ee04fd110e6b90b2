/*
 * Checks readConnectionFile against files written to a temporary directory: each test writes text,
 * reads it back, and compares either the parsed fields or the exact error message. Refusals use
 * three fixed messages. kBadFile is for files refused before parsing, either the wrong kind or too
 * large. kBadJSON is for text that is not one object with the expected member types. kNeeds is for
 * well-formed records whose values break the version, URL, name or credential rules. A missing
 * file instead keeps the platform's not-found error and names the path.
 */
#include "cli/connection_file.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "testing/testing.h"

namespace cli {
namespace {

// The messages are compared exactly, so any change to the reader's wording must be matched here.
constexpr const char* kNeeds = "connection file needs version 1, HTTPS URL, name and credential";
constexpr const char* kBadJSON = "invalid connection file JSON";
constexpr const char* kBadFile = "invalid connection file";

// A complete record with every member, including the optional relay_id; the token has spaces on
// both sides to show it is kept as written. Several failure cases prefix or append text to it.
const std::string kValid =
    R"({"schema_version":1,"url":"https://edge.example","token":" tok ","name":"Studio 4",)"
    R"("relay_id":"relay-7"})";

// Wraps a members list in braces, so cases can build a record from pieces such as base below.
std::string object(const std::string& members) { return "{" + members + "}"; }

TEST(ConnectionFileTest, ReadsValidFile) {
  testing_util::TempDir dir;
  // The newline and blank line after the object are accepted as trailing white space.
  auto cf = readConnectionFile(dir.Write("c.json", kValid + "\n  \n"));
  ASSERT_TRUE(cf) << cf.error().message();
  EXPECT_EQ(cf->schema_version, 1);
  EXPECT_EQ(cf->url, "https://edge.example");
  EXPECT_EQ(cf->token, " tok ");  // never trimmed
  EXPECT_EQ(cf->name, "Studio 4");
  EXPECT_EQ(cf->relay_id, "relay-7");

  // relay_id may be omitted and then reads as empty; plain http to a loopback address with a port
  // is accepted.
  auto bare = readConnectionFile(dir.Write(
      "bare.json", object(R"("schema_version":1,"url":"http://127.0.0.1:8080","token":"t",)"
                          R"("name":"n")")));
  ASSERT_TRUE(bare) << bare.error().message();
  EXPECT_EQ(bare->relay_id, "");
}

TEST(ConnectionFileTest, SizeLimit) {
  testing_util::TempDir dir;
  // Pads kValid with spaces to exactly 16384 bytes, which must read. One byte more gives kBadFile
  // rather than a JSON error, so the size check comes before parsing.
  std::string exact = kValid + std::string(16384 - kValid.size(), ' ');
  ASSERT_EQ(exact.size(), 16384u);
  EXPECT_TRUE(readConnectionFile(dir.Write("exact.json", exact)));
  auto over = readConnectionFile(dir.Write("over.json", exact + " "));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), kBadFile);
}

TEST(ConnectionFileTest, NotRegularFile) {
  testing_util::TempDir dir;
  // A directory, a FIFO and a character device are each refused with kBadFile.
  auto folder = readConnectionFile(dir.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message(), kBadFile);

  std::string fifo = dir.Join("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto pipe = readConnectionFile(fifo);  // must not wait for a writer
  ASSERT_FALSE(pipe);
  EXPECT_EQ(pipe.error().message(), kBadFile);

  // /dev/null reads as empty, and empty text gives kBadJSON in Failures, so kBadFile here shows
  // the file kind is checked before any text is parsed.
  auto device = readConnectionFile("/dev/null");
  ASSERT_FALSE(device);
  EXPECT_EQ(device.error().message(), kBadFile);
}

TEST(ConnectionFileTest, MissingFileKeepsPlatformError) {
  testing_util::TempDir dir;
  std::string path = dir.Join("absent.json");
  auto cf = readConnectionFile(path);
  ASSERT_FALSE(cf);
  // The not-found kind and the path survive, unlike the fixed messages used for the other failures
  // above.
  EXPECT_TRUE(cf.error().Is(platform::ErrorKind::kNotFound));
  EXPECT_NE(cf.error().message().find(path), std::string::npos) << cf.error().message();
}

TEST(ConnectionFileTest, Failures) {
  // The members a valid record needs besides schema_version; cases prepend a version or swap
  // pieces in.
  std::string base = R"("url":"https://edge.example","token":"t","name":"n")";
  // Rows before null fail as JSON. They cover empty or blank text, repeated or trailing values, a
  // leading byte sequence, a non-object top level, the unknown member relay, and members of the
  // wrong type, where even 1.0 is refused as a version. From null on the text parses but the
  // values fail: a version of 2 or none, an empty name or token, a token of 8193 bytes, a URL with
  // a path, http to localhost, and a missing URL.
  struct Case {
    std::string text;
    const char* message;
  } cases[] = {
      {"", kBadJSON},
      {" \n\t ", kBadJSON},
      {kValid + kValid, kBadJSON},
      {kValid + "\n" + kValid, kBadJSON},
      {kValid + " x", kBadJSON},
      {kValid + ",", kBadJSON},
      {"\xEF\xBB\xBF" + kValid, kBadJSON},
      {"[]", kBadJSON},
      {"\"text\"", kBadJSON},
      {"{", kBadJSON},
      {object(R"("schema_version":1,"relay":"r",)" + base), kBadJSON},
      {object(R"("schema_version":"1",)" + base), kBadJSON},
      {object(R"("schema_version":1.5,)" + base), kBadJSON},
      {object(R"("schema_version":1.0,)" + base), kBadJSON},
      {object(R"("schema_version":1,"relay_id":7,)" + base), kBadJSON},
      {object(R"("schema_version":1,"url":["https://x"],"token":"t","name":"n")"), kBadJSON},
      // Nesting: a record of plain members accepts none, and the parser
      // stops at the bound, even for the deepest text the size limit lets in.
      {object(R"("schema_version":)" + testing_util::NestedJSON(63)), kBadJSON},
      {object(R"("schema_version":)" + testing_util::NestedJSON(64)), kBadJSON},
      {testing_util::NestedJSON(8192), kBadJSON},
      {testing_util::NestedJSON(16384, false, true), kBadJSON},
      {"null", kNeeds},
      {object(R"("schema_version":2,)" + base), kNeeds},
      {object(base), kNeeds},
      {object(R"("schema_version":1,"url":"https://edge.example","token":"t","name":"")"), kNeeds},
      {object(R"("schema_version":1,"url":"https://edge.example","token":"","name":"n")"), kNeeds},
      {object(R"("schema_version":1,"url":"https://edge.example","token":")" +
              std::string(8193, 'x') + R"(","name":"n")"),
       kNeeds},
      {object(R"("schema_version":1,"url":"https://edge.example/api","token":"t","name":"n")"),
       kNeeds},
      {object(R"("schema_version":1,"url":"http://localhost:80","token":"t","name":"n")"),
       kNeeds},
      {object(R"("schema_version":1,"token":"t","name":"n")"), kNeeds},
  };
  testing_util::TempDir dir;
  // Each case is written to its own file name, so no case reads an earlier case's file.
  int i = 0;
  for (const auto& c : cases) {
    auto cf = readConnectionFile(dir.Write("case" + std::to_string(i++) + ".json", c.text));
    // Messages show at most 120 characters of the text, because some cases run to thousands of
    // bytes.
    ASSERT_FALSE(cf) << c.text.substr(0, 120);
    EXPECT_EQ(cf.error().message(), c.message) << c.text.substr(0, 120);
  }
}

// 8192 bytes is accepted, while the Failures table refuses 8193, so this pins the token length
// limit from both sides.
TEST(ConnectionFileTest, TokenOfMaximumLength) {
  testing_util::TempDir dir;
  auto cf = readConnectionFile(dir.Write(
      "max.json", object(R"("schema_version":1,"url":"https://edge.example","token":")" +
                         std::string(8192, 'x') + R"(","name":"n")")));
  ASSERT_TRUE(cf) << cf.error().message();
  EXPECT_EQ(cf->token.size(), 8192u);
}

}  // namespace
}  // namespace cli
