// Grant parsing, merging, environment grants and the grant store.
#include "roots/grants.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/json/json.h"
#include "testing/testing.h"

namespace roots {
namespace {

using platform::ErrorKind;
using platform::json::kMaxDepth;
using testing_util::NestedJSON;

// Shared tail of the nesting-depth error. Cases append it after their own prefix and pair it with
// NestedJSON at kMaxDepth or at 100000 levels, so the same message is expected however far past
// the bound the input goes.
const std::string kTooDeep = "json: nesting deeper than 64 levels";

// Tail of every bad-ID message; callers put `root grant ID "<id>"` in front. The pattern allows 1
// to 80 characters: one from [a-z0-9], then up to 79 from [a-z0-9._-]. That is why id80 parses and
// id81 fails.
const std::string kIDMessage =
    " must match ^[a-z0-9][a-z0-9._-]{0,79}$";  // after `root grant ID "..."`

// Success maps to "", so each table's error column can use "" for success and one ASSERT_EQ checks
// both outcomes.
std::string Message(const platform::Status& s) { return s ? "" : s.error().message(); }
template <class T>
std::string Message(const platform::Result<T>& r) {
  return r ? "" : r.error().message();
}

// Keeps only the permission bits (mask 0777), so file-type bits never enter comparisons such as
// 0600. A failed stat is recorded as a test failure, but the masked bits of the zeroed struct are
// still returned.
uint32_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// Sorted because directory_iterator yields entries in no set order. The store tests use it to show
// that no temporary file is left beside roots.json.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    out.push_back(entry.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Paths are cleaned before they are stored and before the duplicate check: doubled slashes, ".",
// ".." and a trailing slash all go. For example "/a/./b/../c" becomes "/a/c" and "/.." becomes
// "/". Only the first '=' splits, so "a=/x=y" keeps "/x=y". A space before the path makes it
// non-absolute.
TEST(ParseGrantsTest, Table) {
  // id80 is the longest legal ID (1 + 79 characters). id81 is 81 characters, one past the limit.
  const std::string id80(80, 'a');
  const std::string id81 = "b" + std::string(80, 'a');
  struct Case {
    std::vector<std::string> texts;
    Grants want;
    std::string error;  // empty: success
  } cases[] = {
      {{}, {}, ""},
      {{"plates=/shows/plates"}, {{"plates", "/shows/plates"}}, ""},
      {{"plates=/shows//plates/"}, {{"plates", "/shows/plates"}}, ""},
      {{"p=/a/./b/../c", "q=/.."}, {{"p", "/a/c"}, {"q", "/"}}, ""},
      {{"a=/x=y"}, {{"a", "/x=y"}}, ""},
      {{"0.x_y-z=/x"}, {{"0.x_y-z", "/x"}}, ""},
      {{id80 + "=/x"}, {{id80, "/x"}}, ""},
      {{id81 + "=/x"}, {}, "root grant ID \"" + id81 + "\"" + kIDMessage},
      {{"PLATES=/x"}, {}, "root grant ID \"PLATES\"" + kIDMessage},
      {{"-x=/x"}, {}, "root grant ID \"-x\"" + kIDMessage},
      {{"a\tb=/x"}, {}, "root grant ID \"a\\tb\"" + kIDMessage},
      {{"plates="}, {}, "root grant \"plates=\" must use root_id=/absolute/path"},
      {{"=/x"}, {}, "root grant \"=/x\" must use root_id=/absolute/path"},
      {{"plates"}, {}, "root grant \"plates\" must use root_id=/absolute/path"},
      {{"plates=shows/plates"}, {}, "root grant \"plates\" must map to an absolute local path"},
      {{"plates= /x"}, {}, "root grant \"plates\" must map to an absolute local path"},
      {{"a=/x", "a=/x"}, {}, "duplicate root grant \"a\""},
      {{"a=/x", "a=/x/"}, {}, "duplicate root grant \"a\""},
      // The first bad text is reported.
      {{"a=/x", "B=/y", "c=rel"}, {}, "root grant ID \"B\"" + kIDMessage},
  };
  for (const auto& c : cases) {
    auto got = ParseGrants(c.texts);
    // ASSERT, not EXPECT, so a case that succeeds or fails wrongly stops the loop before *got is
    // read.
    ASSERT_EQ(Message(got), c.error) << ::testing::PrintToString(c.texts);
    if (got) {
      EXPECT_EQ(*got, c.want) << ::testing::PrintToString(c.texts);
    }
  }
}

// An identical mapping in several maps is kept once, and empty maps add nothing. The same ID with
// two paths fails, naming the earlier path first: "/x" from the first map before "/z" from the
// third.
TEST(MergeGrantsTest, Table) {
  struct Case {
    std::vector<Grants> maps;
    Grants want;
    std::string error;
  } cases[] = {
      {{}, {}, ""},
      {{{{"a", "/x"}}, {{"b", "/y"}}, {}}, {{"a", "/x"}, {"b", "/y"}}, ""},
      {{{{"a", "/x"}}, {{"a", "/x"}}}, {{"a", "/x"}}, ""},
      {{{{"a", "/x"}}, {{"b", "/y"}}, {{"a", "/z"}}},
       {},
       "root grant \"a\" maps to both \"/x\" and \"/z\""},
  };
  for (const auto& c : cases) {
    auto got = MergeGrants(c.maps);
    ASSERT_EQ(Message(got), c.error);
    if (got) {
      EXPECT_EQ(*got, c.want);
    }
  }
}

// The single-grant text and the JSON object are each parsed, then merged. JSON paths are cleaned
// first, so "/a/" agrees with "/a". A JSON null yields no grants, and a null member becomes an
// empty path, hence the "a=" form in its message. Errors from either source carry that source's
// variable name as a prefix.
TEST(ParseEnvironmentGrantsTest, Table) {
  // Cases whose error equals this prefix are checked with starts_with only, so the decoder's
  // detailed wording is not pinned.
  const std::string json_prefix = "TARNOVAL_AGENT_ROOTS_JSON: json: ";
  struct Case {
    std::string root, roots_json;
    Grants want;
    std::string error;  // exact, or a prefix when it ends in "json: "
  } cases[] = {
      {"", "", {}, ""},
      {"plates=/a", "", {{"plates", "/a"}}, ""},
      {"", "null", {}, ""},
      {"", R"({"b":"/y/","a":"/x"})", {{"a", "/x"}, {"b", "/y"}}, ""},
      {"plates=/a", R"({"plates":"/a/","b":"/b"})", {{"plates", "/a"}, {"b", "/b"}}, ""},
      {"plates=/a",
       R"({"plates":"/e/a"})",
       {},
       "root grant \"plates\" maps to both \"/a\" and \"/e/a\""},
      {"plates",
       "",
       {},
       "TARNOVAL_AGENT_ROOT: root grant \"plates\" must use root_id=/absolute/path"},
      {"",
       R"({"a":"rel"})",
       {},
       "TARNOVAL_AGENT_ROOTS_JSON: root grant \"a\" must map to an absolute local path"},
      {"",
       R"({"a":null})",
       {},
       "TARNOVAL_AGENT_ROOTS_JSON: root grant \"a=\" must use root_id=/absolute/path"},
      {"", R"(["a=/x"])", {}, json_prefix},
      {"", "5", {}, json_prefix},
      {"", R"({"a":5})", {}, json_prefix},
      {"", R"({"a":"/x"} x)", {}, json_prefix},
      {"", R"({"a":)" + NestedJSON(kMaxDepth) + "}", {}, "TARNOVAL_AGENT_ROOTS_JSON: " + kTooDeep},
      {"", NestedJSON(100000, true), {}, "TARNOVAL_AGENT_ROOTS_JSON: " + kTooDeep},
      // The single grant is checked before the JSON value is looked at.
      {"A=/x", "[", {}, "TARNOVAL_AGENT_ROOT: root grant ID \"A\"" + kIDMessage},
  };
  for (const auto& c : cases) {
    auto got = ParseEnvironmentGrants(c.root, c.roots_json);
    std::string msg = Message(got);
    if (c.error == json_prefix) {
      EXPECT_TRUE(msg.starts_with(json_prefix)) << c.roots_json.substr(0, 120) << ": " << msg;
    } else {
      // Any other case must match exactly; "" means success.
      ASSERT_EQ(msg, c.error) << c.root << " " << c.roots_json.substr(0, 120);
    }
    if (got) {
      EXPECT_EQ(*got, c.want) << c.root << " " << c.roots_json;
    }
  }
}

// Each test gets a fresh TempDir with the store at state/roots.json. Folder makes real
// directories, because SaveGrants stats every granted path and refuses missing ones.
class StoreTest : public ::testing::Test {
 protected:
  std::string StateDir() const { return dir_.Join("state"); }
  std::string StorePath() const { return dir_.Join("state/roots.json"); }
  std::string Folder(const std::string& name) const { return dir_.MakeDir(name); }
  testing_util::TempDir dir_;
};

// A missing state directory and a directory without roots.json both load as no grants. The final
// check shows that loading creates no directories.
TEST_F(StoreTest, MissingStoreLoadsEmpty) {
  auto missing_dir = LoadGrants(dir_.Join("nowhere/state"));
  ASSERT_TRUE(missing_dir) << Message(missing_dir);
  EXPECT_TRUE(missing_dir->empty());
  auto missing_file = LoadGrants(dir_.path());
  ASSERT_TRUE(missing_file) << Message(missing_file);
  EXPECT_TRUE(missing_file->empty());
  EXPECT_FALSE(std::filesystem::exists(dir_.Join("nowhere")));
}

// Member names match without regard to case ("Schema_Version", "ROOTS"), and unknown members are
// skipped. A missing "roots" means no grants. The schema must be the string "1": a number fails in
// decoding, while a missing schema or a top-level null reports the empty schema "".
TEST_F(StoreTest, LoadTable) {
  const std::string decode = "decode root grants: json: ";
  struct Case {
    std::string bytes;
    Grants want;
    std::string error;  // exact, or a prefix when equal to `decode`
  } cases[] = {
      {R"({"schema_version":"1","roots":{"b":"/y/","a":"/x"}})", {{"a", "/x"}, {"b", "/y"}}, ""},
      {R"({"Schema_Version":"1","ROOTS":{"a":"/x"},"extra":[1]})", {{"a", "/x"}}, ""},
      {R"({"schema_version":"1"})", {}, ""},
      {R"({"schema_version":2,"roots":{}})",
       {},
       "decode root grants: json: cannot unmarshal number into field grantsFile.schema_version of "
       "type string"},
      {R"({"schema_version":"2","roots":{}})", {}, "unsupported root grants schema \"2\""},
      {R"({"roots":{}})", {}, "unsupported root grants schema \"\""},
      {"null", {}, "unsupported root grants schema \"\""},
      {"{", {}, decode},
      {"[]", {}, decode},
      {R"({"schema_version":"1","roots":{"a":1}})", {}, decode},
      {R"({"schema_version":"1","roots":["a"]})", {}, decode},
      {R"({"schema_version":"1","roots":{"A":"/x"}})", {}, "root grant ID \"A\"" + kIDMessage},
      {R"({"schema_version":"1","roots":{"a":"x"}})",
       {},
       "root grant \"a\" must map to an absolute local path"},
      // Unknown members are ignored up to the nesting bound, and nothing
      // deeper is read at all.
      {R"({"schema_version":"1","roots":{"a":"/x"},"extra":)" + NestedJSON(kMaxDepth - 1) + "}",
       {{"a", "/x"}},
       ""},
      {R"({"schema_version":"1","roots":{"a":"/x"},"extra":)" + NestedJSON(kMaxDepth) + "}",
       {},
       "decode root grants: " + kTooDeep},
      {R"({"schema_version":"1","roots":)" + NestedJSON(100000) + "}",
       {},
       "decode root grants: " + kTooDeep},
  };
  for (const auto& c : cases) {
    // Every case overwrites the same file, so no case depends on the one before it.
    dir_.Write("state/roots.json", c.bytes);
    auto got = LoadGrants(StateDir());
    std::string msg = Message(got);
    if (c.error == decode) {
      EXPECT_TRUE(msg.starts_with(decode)) << c.bytes.substr(0, 120) << ": " << msg;
    } else {
      ASSERT_EQ(msg, c.error) << c.bytes.substr(0, 120);
    }
    if (got) {
      EXPECT_EQ(*got, c.want) << c.bytes.substr(0, 120);
    }
  }
}

// A directory at the store path is a read failure. It is not treated like a missing file, which
// would load as empty.
TEST_F(StoreTest, UnreadableStoreIsAReadError) {
  std::filesystem::create_directories(StorePath());
  auto got = LoadGrants(StateDir());
  EXPECT_EQ(Message(got), "read root grants: read " + StorePath() + ": is a directory");
}

TEST_F(StoreTest, SaveWritesTheStoreFormat) {
  std::string state = dir_.Join("new/state");
  ASSERT_TRUE(SaveGrants(state, {}));
  EXPECT_EQ(testing_util::ReadAll(state + "/roots.json"),
            "{\n  \"schema_version\": \"1\",\n  \"roots\": {}\n}\n");
  EXPECT_EQ(ModeOf(state + "/roots.json"), 0600u);
  EXPECT_EQ(ModeOf(state), 0700u);

  // The folder name "a<&>" exercises the escaping of those three characters in the saved JSON
  // text.
  std::string b = Folder("b"), a = Folder("a<&>");
  Grants grants = {{"b", b + "/"}, {"a", a}};
  ASSERT_TRUE(SaveGrants(state, grants));
  EXPECT_EQ(testing_util::ReadAll(state + "/roots.json"),
            "{\n  \"schema_version\": \"1\",\n  \"roots\": {\n    \"a\": \"" + dir_.path() +
                "/a\\u003c\\u0026\\u003e\",\n    \"b\": \"" + b + "\"\n  }\n}\n");
  auto loaded = LoadGrants(state);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, (Grants{{"a", a}, {"b", b}}));
  // Only roots.json remains, so the temporary file used for the replace is gone after a successful
  // save.
  EXPECT_EQ(Names(state), (std::vector<std::string>{"roots.json"}));
}

// Every granted path and ID is checked before anything is written. A missing folder gives
// kNotFound; a file, a relative path or a bad ID gives kInvalid. In the first case the valid
// "kept" entry sits beside the bad one, and the whole set is still refused.
TEST_F(StoreTest, FailedSaveKeepsTheOldStore) {
  std::string kept = Folder("kept");
  ASSERT_TRUE(SaveGrants(StateDir(), {{"kept", kept}}));
  // Snapshot of the valid store; each failed save below must leave these exact bytes.
  const std::string before = testing_util::ReadAll(StorePath());
  const std::string file = dir_.Write("file.txt", "x");
  struct Case {
    Grants grants;
    std::string error;
    ErrorKind kind;
  } cases[] = {
      {{{"kept", kept}, {"gone", dir_.Join("gone")}},
       "root grant \"gone\": stat " + dir_.Join("gone") + ": no such file or directory",
       ErrorKind::kNotFound},
      {{{"file", file}}, "root grant \"file\" must reference a directory", ErrorKind::kInvalid},
      {{{"rel", "kept"}},
       "root grant \"rel\" must map to an absolute local path",
       ErrorKind::kInvalid},
      {{{"Kept", kept}}, "root grant ID \"Kept\"" + kIDMessage, ErrorKind::kInvalid},
  };
  for (const auto& c : cases) {
    auto got = SaveGrants(StateDir(), c.grants);
    ASSERT_EQ(Message(got), c.error);
    // Safe to read error() here: every case has a non-empty message, so the ASSERT above has
    // already proved the save failed.
    EXPECT_EQ(got.error().kind(), c.kind) << c.error;
    EXPECT_EQ(testing_util::ReadAll(StorePath()), before);
  }
  EXPECT_EQ(Names(StateDir()), (std::vector<std::string>{"roots.json"}));
}

// A stray roots.json.tmp from a failed save is taken over by the next save,
// whatever mode it was left with.
TEST_F(StoreTest, SaveTakesOverAStrayTemporaryFile) {
  const std::string stray = dir_.Write("state/roots.json.tmp", "half a store from a failed save");
  ASSERT_EQ(::chmod(stray.c_str(), 0644), 0);
  ASSERT_TRUE(SaveGrants(StateDir(), {}));
  // The stray temporary file had mode 0644, yet the store that replaced it has 0600.
  EXPECT_EQ(ModeOf(StorePath()), 0600u);
  EXPECT_EQ(Names(StateDir()), (std::vector<std::string>{"roots.json"}));
}

// A state path under a regular file fails while creating the directory, with mkdir's own reason
// wrapped.
TEST_F(StoreTest, SaveFailuresOnTheStateDirectory) {
  const std::string file = dir_.Write("file.txt", "x");
  EXPECT_EQ(Message(SaveGrants(file + "/state", {})),
            "create Agent state directory: mkdir " + file + ": not a directory");

  // A folder in the store's place cannot be replaced; no temporary file stays.
  dir_.Write("state/roots.json/keep", "x");
  // Renaming onto a non-empty directory fails. Only the prefix is checked because the reason
  // depends on the OS.
  auto got = SaveGrants(StateDir(), {});
  EXPECT_TRUE(Message(got).starts_with("replace root grants: rename ")) << Message(got);
  // The one name is the roots.json directory itself, so the temporary file was removed after the
  // failed rename.
  EXPECT_EQ(Names(StateDir()), (std::vector<std::string>{"roots.json"}));
}

}  // namespace
}  // namespace roots
