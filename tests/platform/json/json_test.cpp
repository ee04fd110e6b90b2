/*
 * Tests the JSON layer end to end: how AppendQuoted escapes strings, the compact and indented
 * forms of Marshal, and how Parse and ParseFirst treat trailing text, deep nesting and input that
 * ends early. Parser failures are checked by kind and by message, and every message starts with
 * "json: ". The last test covers ObjectReader, which looks up members of a parsed object without
 * regard to case and reports a type mismatch with the record and field names.
 */
#include "platform/json/json.h"

#include <gtest/gtest.h>

#include "testing/basics.h"

namespace platform::json {
namespace {

TEST(JsonWriterTest, EscapesLikeTheWire) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {"<a>&", R"("\u003ca\u003e\u0026")"},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"caf\xc3\xa9 \x7f", "\"caf\xc3\xa9 \x7f\""},
      {"bad\xff\xc3", R"("bad\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // encoded surrogate
  };
  // The input is streamed into any failure message so the failing case can be told apart.
  for (const auto& c : cases) {
    std::string out;
    AppendQuoted(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

// A Value object keeps its insertion order, not key order. The indented form uses two spaces per
// level and ": " after keys, and an empty object stays "{}" on one line.
TEST(JsonWriterTest, CompactAndIndentedForms) {
  Value v = Value::object();
  v["schema_version"] = "1";
  v["roots"] = Value::object();
  v["list"] = Value::array({1, -2, 1.5, true, nullptr});
  EXPECT_EQ(Marshal(v), R"({"schema_version":"1","roots":{},"list":[1,-2,1.5,true,null]})");
  EXPECT_EQ(MarshalIndent(v),
            "{\n  \"schema_version\": \"1\",\n  \"roots\": {},\n  \"list\": [\n    1,\n    -2,\n"
            "    1.5,\n    true,\n    null\n  ]\n}");
  // Sorted maps come out in byte order.
  nlohmann::json sorted = {{"b", 1}, {"a", {{"z", 1}, {"Z", 2}}}};
  // Unlike Value, nlohmann::json's default object sorts its keys, so "Z" (0x5A) comes before "z"
  // (0x7A).
  EXPECT_EQ(Marshal(sorted), R"({"a":{"Z":2,"z":1},"b":1})");
}

TEST(JsonReaderTest, ParseRejectsTrailingValueButParseFirstIgnoresIt) {
  EXPECT_TRUE(Parse(" {\"a\":1} \n"));
  auto two = Parse("{} {}");
  ASSERT_FALSE(two);
  // rfind with position 0 can only match at the start, so comparing the result to 0 is a prefix
  // check.
  EXPECT_EQ(two.error().message().rfind("json: ", 0), 0u);
  // ParseFirst stops after the first complete value and does not look at what follows it.
  auto first = ParseFirst("{\"a\":1} trailing");
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["a"], 1);
  auto empty = Parse("");
  ASSERT_FALSE(empty);
  EXPECT_NE(empty.error().message().find("unexpected end of input"), std::string::npos);
}

// Nesting is refused one level past the bound, as soon as the parser gets
// there: even a document far too deep for a recursive walk is refused
// without a crash, whether it is closed, cut short or broken after the
// deepest level.
TEST(JsonReaderTest, NestingIsBounded) {
  using testing_util::NestedJSON;
  // The message hard-codes 64, so it must change along with kMaxDepth.
  const std::string tooDeep = "json: nesting deeper than 64 levels";
  // The hundred brackets sit inside a string literal, so they add no depth.
  const std::string inString = "[\"" + std::string(100, '[') + "\"]";
  struct Case {
    std::string name;
    std::string text;
    std::string error;  // empty when accepted
  } cases[] = {
      {"arrays at the bound", NestedJSON(kMaxDepth), ""},
      {"objects at the bound", NestedJSON(kMaxDepth, true), ""},
      {"mixed at the bound", "{\"a\":" + NestedJSON(kMaxDepth - 1) + "}", ""},
      {"siblings at the bound",
       "[" + NestedJSON(kMaxDepth - 1) + "," + NestedJSON(kMaxDepth - 1) + "]", ""},
      {"brackets inside a string", inString, ""},
      {"arrays past the bound", NestedJSON(kMaxDepth + 1), tooDeep},
      {"objects past the bound", NestedJSON(kMaxDepth + 1, true), tooDeep},
      {"mixed past the bound", "{\"a\":" + NestedJSON(kMaxDepth) + "}", tooDeep},
      {"second sibling past the bound",
       "[" + NestedJSON(kMaxDepth - 1) + "," + NestedJSON(kMaxDepth) + "]", tooDeep},
      {"100000 arrays", NestedJSON(100000), tooDeep},
      {"100000 objects", NestedJSON(100000, true), tooDeep},
      {"100000 arrays never closed", NestedJSON(100000, false, true), tooDeep},
      {"100000 arrays then a bad byte", NestedJSON(100000, false, true) + "x", tooDeep},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both entry points must apply the same bound and give the same message.
    for (auto* parse : {&Parse, &ParseFirst}) {
      auto v = parse(c.text);
      if (c.error.empty()) {
        EXPECT_TRUE(v) << v.error().message();
        continue;
      }
      ASSERT_FALSE(v);
      EXPECT_EQ(v.error().message(), c.error);
      // Depth failures are kInvalid even when the input also ends unclosed, so the depth check
      // fires before end of input is reached.
      EXPECT_TRUE(v.error().Is(ErrorKind::kInvalid));
    }
  }
  // The tree at the bound is whole.
  auto deepest = Parse(NestedJSON(kMaxDepth));
  ASSERT_TRUE(deepest);
  const Value* v = &*deepest;
  // Following the first element kMaxDepth - 1 times from the outer array reaches the innermost
  // level. That level must be an empty array, which shows nothing was cut off at the bound.
  for (int level = 1; level < kMaxDepth; ++level) v = &v->at(0);
  EXPECT_EQ(*v, Value::array());
}

// A document that ends inside its value is told apart from one with a bad
// byte by its kind; the parser's words stay.
TEST(JsonReaderTest, InputEndingInsideTheValue) {
  struct Case {
    std::string text;
    ErrorKind kind;
  } cases[] = {
      {"", ErrorKind::kUnexpectedEOF},
      {"{\"a\":[1,", ErrorKind::kUnexpectedEOF},
      {"\"abc", ErrorKind::kUnexpectedEOF},
      {"tru", ErrorKind::kUnexpectedEOF},
      {"[1,]", ErrorKind::kInvalid},
      {"{\"a\" 1}", ErrorKind::kInvalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    for (auto* parse : {&Parse, &ParseFirst}) {
      auto v = parse(c.text);
      ASSERT_FALSE(v);
      // The kind separates input that ended too soon ("tru", an unclosed string) from a wrong byte
      // ("[1,]"), while the message keeps the parser's wording.
      EXPECT_EQ(v.error().kind(), c.kind) << v.error().message();
      EXPECT_EQ(v.error().message().rfind("json: ", 0), 0u);
    }
  }
  // A second value after a complete one is a bad byte, not an early end, so it is kInvalid.
  auto trailing = Parse("{} x");
  ASSERT_FALSE(trailing);
  EXPECT_TRUE(trailing.error().Is(ErrorKind::kInvalid));
}

TEST(JsonReaderTest, ObjectReaderMatchesNamesIgnoringCaseAndChecksTypes) {
  // Parse keeps both "Name" and "NAME", so the reader sees two members that match "name".
  auto v = Parse(R"({"Name":"x","NAME":"y","count":3,"flag":true,"n":null,"bad":"7"})");
  ASSERT_TRUE(v);
  auto r = ObjectReader::Make(*v, "rec");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->String("name").value(), "y");  // the last matching member wins
  EXPECT_EQ(r->Int64("count").value(), 3);
  EXPECT_EQ(r->Bool("flag").value(), true);
  // A null member and an absent member both give nullopt rather than an error.
  EXPECT_EQ(r->String("n").value(), std::nullopt);
  EXPECT_EQ(r->String("missing").value(), std::nullopt);
  auto bad = r->Int64("bad");
  ASSERT_FALSE(bad);
  // The message is built from the record name passed to Make, the requested field name and the
  // target type.
  EXPECT_EQ(bad.error().message(), "json: cannot unmarshal string into field rec.bad of type int64");
  // "bad" is present but not listed, so this fails; listing all five lowercase names covers "Name"
  // and "NAME" too.
  EXPECT_FALSE(r->RejectUnknown({"name", "count", "flag", "n"}));
  EXPECT_TRUE(r->RejectUnknown({"name", "count", "flag", "n", "bad"}));
  // Make refuses anything that is not an object.
  EXPECT_FALSE(ObjectReader::Make(Value::array(), "rec"));
}

}  // namespace
}  // namespace platform::json
