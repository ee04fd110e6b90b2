// agent roots add|list|remove through the built program.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "testing/testing.h"

namespace {

using testing_util::CommandResult;
using testing_util::RunProgram;

// Every successful add prints "Root <id>" followed by this suffix, so tests prepend "Root " and
// the ID to build the whole line.
const std::string kGranted =
    " granted locally; Tarnoval will see its logical ID after the next Agent heartbeat\n";
// This is the list output with no grants. Its keys come out sorted ("roots" before
// "schema_version"), while the stored file that StoreBytes builds puts schema_version first.
const std::string kEmptyList = "{\n  \"roots\": {},\n  \"schema_version\": \"1\"\n}\n";
// This is the tail of the error for a rejected ID. The first character must be a lowercase letter
// or digit, followed by up to 79 lowercase letters, digits, dots, underscores or hyphens, so
// "PLATES" fails and "comp.v2" passes.
const std::string kIDMessage = " must match ^[a-z0-9][a-z0-9._-]{0,79}$";

// The inode lets a test tell a store replaced by rename from one left alone, even when the bytes
// match. A failed stat fails the test but still returns the zeroed st_ino.
ino_t InodeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

// Each test gets its own TempDir. The state directory is dir_/state, and the fixture never creates
// it, so tests can check whether a command did.
class RootsCommandsTest : public ::testing::Test {
 protected:
  std::string State() const { return dir_.Join("state"); }
  std::string Store() const { return dir_.Join("state/roots.json"); }
  // Creates the directory under dir_ and returns its path, for use as a grant target.
  std::string Folder(const std::string& name) const { return dir_.MakeDir(name); }
  // Runs "agent roots <args>" with the state directory taken from the
  // environment, padded the way a user might set it.
  CommandResult Roots(std::vector<std::string> args) const {
    // Callers pass only the verb and its options.
    args.insert(args.begin(), {"agent", "roots"});
    // The spaces and tab around the path check that the program trims the variable. The writes
    // later seen at State() show the trimmed path was used.
    return RunProgram(args, {{"TARNOVAL_AGENT_STATE_DIR", "  " + State() + " \t"}});
  }
  // Success means exit status 0, exactly the expected stdout and nothing on stderr. stderr is
  // shown if the status check fails.
  void ExpectOK(const CommandResult& r, const std::string& out) const {
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, out);
    EXPECT_EQ(r.err, "");
  }
  // The entries of the state directory in byte order; none when it is missing.
  std::vector<std::string> StateNames() const {
    std::vector<std::string> names;
    if (!std::filesystem::exists(State())) return names;
    // directory_iterator gives no order, hence the sort below.
    for (const auto& e : std::filesystem::directory_iterator(State())) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  // Builds the exact bytes expected on disk: schema_version first, then roots with four-space
  // entries in std::map key order. For example, {"plates","comp.v2"} writes comp.v2 first. An
  // empty map gives "roots": {} on one line.
  std::string StoreBytes(const std::map<std::string, std::string>& roots) const {
    std::string out = "{\n  \"schema_version\": \"1\",\n  \"roots\": {";
    if (roots.empty()) return out + "}\n}\n";
    std::string sep = "\n";
    for (const auto& [id, path] : roots) {
      out += sep + "    \"" + id + "\": \"" + path + "\"";
      // The first entry is preceded by a newline only and later ones by a comma and newline, so no
      // trailing comma is written.
      sep = ",\n";
    }
    return out + "\n  }\n}\n";
  }

  testing_util::TempDir dir_;
};

TEST_F(RootsCommandsTest, AddListRemove) {
  // Three distinct folders let a replaced grant be told apart from an added one.
  const std::string a = Folder("a"), b = Folder("b"), c = Folder("c");

  // A fresh state directory lists as empty and is not created.
  ExpectOK(Roots({"list"}), kEmptyList);
  // A list against a missing store must not create the state directory.
  EXPECT_FALSE(std::filesystem::exists(State()));

  // The value is given as a separate word after --root. The trailing "//" is dropped: the next
  // line expects the bare path a to be stored.
  ExpectOK(Roots({"add", "--root", "plates=" + a + "//"}), "Root plates" + kGranted);
  EXPECT_EQ(testing_util::ReadAll(Store()), StoreBytes({{"plates", a}}));
  // Both modes are compared exactly: the store is 0600 and its directory 0700.
  EXPECT_EQ(std::filesystem::status(Store()).permissions(), std::filesystem::perms(0600));
  EXPECT_EQ(std::filesystem::status(State()).permissions(), std::filesystem::perms(0700));
  // Only roots.json remains, so no lock or temporary file is left after a write.
  EXPECT_EQ(StateNames(), std::vector<std::string>{"roots.json"});

  // The same ID again replaces the folder without a word.
  ExpectOK(Roots({"add", "-root=plates=" + b}), "Root plates" + kGranted);
  // Words after the options are ignored, and an ID containing a dot is accepted.
  ExpectOK(Roots({"add", "--root", "comp.v2=" + c, "ignored", "words"}), "Root comp.v2" + kGranted);
  // The store keeps IDs in sorted order (comp.v2 before plates), and plates now points at b rather
  // than a.
  EXPECT_EQ(testing_util::ReadAll(Store()), StoreBytes({{"comp.v2", c}, {"plates", b}}));
  ExpectOK(Roots({"list"}), "{\n  \"roots\": {\n    \"comp.v2\": \"" + c +
                                "\",\n    \"plates\": \"" + b +
                                "\"\n  },\n  \"schema_version\": \"1\"\n}\n");

  // Both --id and -id spellings are accepted.
  ExpectOK(Roots({"remove", "--id", "plates"}), "Root plates removed locally\n");
  ExpectOK(Roots({"remove", "-id", "comp.v2"}), "Root comp.v2 removed locally\n");
  // Removing the last grant keeps the file, holding an empty roots object.
  EXPECT_EQ(testing_util::ReadAll(Store()), StoreBytes({}));
  EXPECT_EQ(StateNames(), std::vector<std::string>{"roots.json"});
  ExpectOK(Roots({"list"}), kEmptyList);
}

// An add that fails once the store is locked leaves no file behind in a
// state directory that had none.
TEST_F(RootsCommandsTest, FailedFirstAddLeavesNoFile) {
  // This path is never created, so the stat in the add fails.
  const std::string gone = dir_.Join("gone");
  auto r = Roots({"add", "--root", "gone=" + gone});
  EXPECT_EQ(r.status, 1);
  // The stat failure is wrapped with the grant's ID.
  EXPECT_EQ(r.err, "tarnoval-edge: root grant \"gone\": stat " + gone +
                       ": no such file or directory\n");
  // StateNames is empty both when the directory is absent and when it is empty, so either outcome
  // passes.
  EXPECT_EQ(StateNames(), std::vector<std::string>{});
}

// The environment points at State(), but --state-dir wins, so State() must stay absent.
TEST_F(RootsCommandsTest, StateDirOptionWinsOverEnvironment) {
  const std::string other = dir_.Join("other");
  auto r = RunProgram({"agent", "roots", "add", "--state-dir", other, "--root", "a=" + Folder("a")},
                      {{"TARNOVAL_AGENT_STATE_DIR", State()}});
  ExpectOK(r, "Root a" + kGranted);
  EXPECT_TRUE(std::filesystem::exists(other + "/roots.json"));
  EXPECT_FALSE(std::filesystem::exists(State()));
}

TEST_F(RootsCommandsTest, DefaultStateDirectory) {
  // A variable holding only a space counts as unset after trimming, so the store lands in the
  // agent directory under XDG_CONFIG_HOME.
  const std::map<std::string, std::string> env = {{"TARNOVAL_AGENT_STATE_DIR", " "},
                                                  {"XDG_CONFIG_HOME", dir_.Join("config")}};
  ExpectOK(RunProgram({"agent", "roots", "add", "--root", "a=" + Folder("a")}, env),
           "Root a" + kGranted);
  EXPECT_TRUE(std::filesystem::exists(dir_.Join("config/Tarnoval/agent/roots.json")));

  // Empty values count as undefined for all three variables, leaving no directory to default to.
  auto r = RunProgram({"agent", "roots", "list"},
                      {{"TARNOVAL_AGENT_STATE_DIR", ""}, {"XDG_CONFIG_HOME", ""}, {"HOME", ""}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "tarnoval-edge: neither $XDG_CONFIG_HOME nor $HOME are defined\n");
}

// Bad input fails with the user's message and leaves the store untouched,
// not even rewritten with the same bytes.
TEST_F(RootsCommandsTest, FailuresLeaveTheStore) {
  // Sets up two granted folders plus a regular file to grant as if it were a directory.
  const std::string kept = Folder("kept"), gone = Folder("gone"), file = dir_.Write("f.txt", "x");
  ExpectOK(Roots({"add", "--root", "kept=" + kept}), "Root kept" + kGranted);
  ExpectOK(Roots({"add", "--root", "gone=" + gone}), "Root gone" + kGranted);
  // gone is deleted after being granted, so the stored grant now dangles. Any command that would
  // save the store revalidates it and fails.
  std::filesystem::remove(gone);
  const std::string before = testing_util::ReadAll(Store());
  // Comparing the inode as well as the bytes catches a store rewritten by rename with identical
  // content.
  const ino_t inode = InodeOf(Store());

  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"add"}, "--root root_id=/absolute/path is required"},
      {{"add", "--root", "PLATES=" + kept}, "root grant ID \"PLATES\"" + kIDMessage},
      {{"add", "--root", "plates=kept"},
       "root grant \"plates\" must map to an absolute local path"},
      {{"add", "--root", "plates"}, "root grant \"plates\" must use root_id=/absolute/path"},
      // Every stored folder is checked again, not only the new one.
      {{"add", "--root", "new=" + kept},
       "root grant \"gone\": stat " + gone + ": no such file or directory"},
      {{"add", "--root", "gone=" + file}, "root grant \"gone\" must reference a directory"},
      {{"remove"}, "--id is required"},
      {{"remove", "--id", "nope"}, "root grant \"nope\" does not exist"},
      {{"remove", "--id", "NOPE"}, "root grant \"NOPE\" does not exist"},
      // Removing kept still leaves the vanished folder to be saved.
      {{"remove", "--id", "kept"},
       "root grant \"gone\": stat " + gone + ": no such file or directory"},
  };
  // before and inode stay fixed for the whole loop. A case that wrote the store would fail its own
  // checks and every later one.
  for (const auto& c : cases) {
    auto r = Roots(c.args);
    EXPECT_EQ(r.status, 1) << c.err;
    EXPECT_EQ(r.out, "") << c.err;
    // Every error is one line, prefixed with the program name.
    EXPECT_EQ(r.err, "tarnoval-edge: " + c.err + "\n");
    EXPECT_EQ(testing_util::ReadAll(Store()), before) << c.err;
    EXPECT_EQ(InodeOf(Store()), inode) << c.err;
  }
  // No temporary or lock files are left behind by the refused writes.
  EXPECT_EQ(StateNames(), std::vector<std::string>{"roots.json"});
}

TEST_F(RootsCommandsTest, BrokenStoreFailsEveryCommandFirst) {
  // schema_version must be a string, so the number 2 fails to decode.
  const std::string broken = R"({"schema_version":2,"roots":{}})";
  dir_.Write("state/roots.json", broken);
  const std::string err =
      "tarnoval-edge: decode root grants: json: cannot unmarshal number into field "
      "grantsFile.schema_version of type string\n";
  // The decode error comes first even for add with a bad ID and relative path, and for remove of a
  // missing ID. This shows the store is read before arguments are checked.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"list"}, {"add", "--root", "BAD=rel"}, {"remove", "--id", "x"}}) {
    auto r = Roots(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, err) << args[0];
  }
  // This store decodes but names version "2", which is refused. The next lines show the file is
  // left exactly as written.
  dir_.Write("state/roots.json", R"({"schema_version":"2"})");
  EXPECT_EQ(Roots({"list"}).err, "tarnoval-edge: unsupported root grants schema \"2\"\n");
  EXPECT_EQ(testing_util::ReadAll(Store()), R"({"schema_version":"2"})");
}

// A store nesting past the bound is a store that does not decode, however
// deep; at the bound its unknown members are ignored as always.
TEST_F(RootsCommandsTest, DeepStoreIsRefusedWithoutACrash) {
  using testing_util::NestedJSON;
  const std::string a = Folder("a");
  // Builds a valid store with grant "a" plus an unknown member "extra" holding the given JSON.
  auto store = [&](const std::string& extra) {
    return R"({"schema_version":"1","roots":{"a":")" + a + R"("},"extra":)" + extra + "}";
  };
  // One message covers every store past the nesting bound, whatever its depth.
  const std::string tooDeep =
      "tarnoval-edge: decode root grants: json: nesting deeper than 64 levels\n";
  struct Case {
    std::string name;
    std::string bytes;
    std::string err;  // "" when listed
  } cases[] = {
      {"at the bound", store(NestedJSON(63)), ""},
      {"past the bound", store(NestedJSON(64)), tooDeep},
      {"100000 arrays", store(NestedJSON(100000)), tooDeep},
      {"100000 arrays as the grants",
       R"({"schema_version":"1","roots":)" + NestedJSON(100000) + "}", tooDeep},
      {"100000 objects never closed", NestedJSON(100000, true, true), tooDeep},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case overwrites the store before running list.
    dir_.Write("state/roots.json", c.bytes);
    auto r = Roots({"list"});
    // An empty err means list succeeds, printing only grant a, with the extra member dropped.
    if (c.err.empty()) {
      ExpectOK(r, "{\n  \"roots\": {\n    \"a\": \"" + a +
                      "\"\n  },\n  \"schema_version\": \"1\"\n}\n");
      continue;
    }
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

TEST_F(RootsCommandsTest, OptionsAndUsage) {
  // The padded default in the environment shows up trimmed as the -state-dir default in the usage
  // text.
  auto help =
      RunProgram({"agent", "roots", "add", "-h"}, {{"TARNOVAL_AGENT_STATE_DIR", " /var/state "}});
  // Asking for help is an error: exit status 1, usage on stderr, and nothing on stdout.
  EXPECT_EQ(help.status, 1);
  EXPECT_EQ(help.out, "");
  EXPECT_EQ(help.err,
            "Usage of agent roots add:\n"
            "  -root string\n    \troot_id=/absolute/path\n"
            "  -state-dir string\n    \tAgent runtime state directory (default \"/var/state\")\n"
            "tarnoval-edge: flag: help requested\n");
  // Only the -id line of remove's usage is checked.
  auto remove = RunProgram({"agent", "roots", "remove", "--help"});
  EXPECT_NE(remove.err.find("  -id string\n    \tlogical root ID\n"), std::string::npos)
      << remove.err;

  // list has no --root option, so it fails with its usage and must not create the state directory.
  auto bad = Roots({"list", "--root", "a=/x"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("Usage of agent roots list:\n"), std::string::npos) << bad.err;
  EXPECT_FALSE(std::filesystem::exists(State()));
}

// Concurrent adds of different IDs all end up in the store.
TEST_F(RootsCommandsTest, ConcurrentAddsKeepEveryGrant) {
  const std::string folder = Folder("shared");
  // 12 rounds of three parallel adds make 36 IDs: a0, b0, c0 up to a11, b11, c11.
  constexpr int kRounds = 12;
  std::map<std::string, std::string> want;
  for (int i = 0; i < kRounds; ++i) {
    std::vector<std::future<CommandResult>> runs;
    for (const char* side : {"a", "b", "c"}) {
      const std::string id = side + std::to_string(i);
      want[id] = folder;
      // id is captured by value. folder is captured by reference, which holds because every future
      // is drained with get() inside the same round.
      runs.push_back(std::async(std::launch::async, [this, id, &folder] {
        return Roots({"add", "--root", id + "=" + folder});
      }));
    }
    for (auto& run : runs) {
      auto r = run.get();
      // ASSERT stops the test at the first failed add rather than checking an incomplete store.
      ASSERT_EQ(r.status, 0) << r.err;
    }
  }
  // StoreBytes orders the 36 IDs as std::map does (a0, a1, a10, a11, a2, ...), so the store must
  // hold every grant in that sorted order.
  EXPECT_EQ(testing_util::ReadAll(Store()), StoreBytes(want));
  // The store alone: no lock file, no temporary files.
  EXPECT_EQ(StateNames(), std::vector<std::string>{"roots.json"});
}

}  // namespace
