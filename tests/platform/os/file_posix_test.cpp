// Files, lexical paths and path flushing with POSIX semantics: modes, flock,
// pipes and the POSIX path rules.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/os/file.h"
#include "platform/os/path.h"
#include "testing/basics.h"

namespace platform::os {
namespace {

// Each case traces one lexical rule: an empty path becomes ".", repeated and trailing slashes
// collapse, ".." past the root of an absolute path is dropped ("/../x" gives "/x") but kept in a
// relative one ("a/../../x" gives "../x"), and a backslash is an ordinary name character here.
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
  ASSERT_TRUE(WriteFileAtomic(path, "one"));
  ASSERT_TRUE(WriteFileAtomic(path, "two"));
  EXPECT_EQ(ReadFile(path).value(), "two");
  // The mode is checked after the second write, so 0600 holds for a replace over an existing
  // target, not only for a first creation.
  EXPECT_EQ(Stat(path)->mode, 0600u);
  // Counting every entry shows that neither write left a temporary file beside the target.
  int entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1);
  // A failed replace (missing folder) reports the platform error.
  auto bad = WriteFileAtomic(dir.Join("missing/x.json"), "x");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(ErrorKind::kNotFound));
}

// Names are sorted because directory_iterator gives no fixed order, so whole vectors can be
// compared.
std::vector<std::string> EntryNames(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A fixed temporary name is reused whatever a failed run left there, and the
// target takes the requested mode, not the leftover's.
TEST(FileTest, AtomicReplaceThroughAFixedTemporaryName) {
  testing_util::TempDir dir;
  const std::string path = dir.Join("jobs.json");
  // The leftover is longer than "new" and has mode 0666, so a replace that only overwrote it in
  // place or kept its mode would show trailing bytes or the wrong mode.
  const std::string stale = dir.Write("jobs.json.tmp", "a longer leftover from a failed run");
  ASSERT_EQ(::chmod(stale.c_str(), 0666), 0);
  const ReplaceOptions options{.mode = 0640, .temp_name = "jobs.json.tmp"};
  ASSERT_TRUE(WriteFileAtomic(path, "new", options));
  EXPECT_EQ(ReadFile(path).value(), "new");
  EXPECT_EQ(Stat(path)->mode, 0640u);
  // Only the target remains, so the fixed temporary name was consumed by the rename.
  EXPECT_EQ(EntryNames(dir.path()), std::vector<std::string>{"jobs.json"});
}

// Each failing step is reported with the platform's error; whatever the
// replace created is gone and the target is untouched.
TEST(FileTest, FailedAtomicReplaceReportsTheStepAndCleansUp) {
  // Each case gives the step the replace should report, the start of its error message, and the
  // sorted names left in the folder afterwards.
  struct Case {
    std::string name, temp_name;
    std::function<void(const testing_util::TempDir&)> setup;
    ReplaceStep step;
    std::string message_start;
    std::vector<std::string> left;
  } cases[] = {
      {"random name, target is a folder", "",
       [](const auto& d) { d.Write("state.json/keep", "x"); }, ReplaceStep::kRename, "rename ",
       {"state.json"}},
      {"fixed name, target is a folder", "state.json.tmp",
       [](const auto& d) { d.Write("state.json/keep", "x"); }, ReplaceStep::kRename, "rename ",
       {"state.json"}},
      // A folder in the temporary file's place is not the replace's to remove.
      {"fixed name is a folder", "state.json.tmp",
       [](const auto& d) { std::filesystem::create_directories(d.Join("state.json.tmp")); },
       ReplaceStep::kWrite, "open ", {"state.json.tmp"}},
  };
  for (const auto& c : cases) {
    testing_util::TempDir dir;
    c.setup(dir);
    // The step starts at kMode, which no case expects, so each check shows that WriteFileAtomic
    // set the step itself.
    ReplaceStep step = ReplaceStep::kMode;
    // An empty temp_name is the case labelled as a random name; only temp_name differs from the
    // defaults.
    auto got = WriteFileAtomic(dir.Join("state.json"), "x", {.temp_name = c.temp_name}, &step);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(step, c.step) << c.name;
    EXPECT_TRUE(got.error().message().starts_with(c.message_start)) << got.error().message();
    // In the first two cases the temporary file is gone after the failed rename; in the third the
    // folder that was already there is left alone.
    EXPECT_EQ(EntryNames(dir.path()), c.left) << c.name;
  }
}

TEST(FileTest, ErrorsKeepPlatformWordingAndKind) {
  auto missing = ReadFile("/nonexistent/tarnoval");
  ASSERT_FALSE(missing);
  // The message has the operation, the path as given and the platform's lower-case wording.
  EXPECT_EQ(missing.error().message(), "open /nonexistent/tarnoval: no such file or directory");
  // Wrap adds context, yet Is still finds kNotFound underneath.
  EXPECT_TRUE(missing.error().Wrap("read root grants").Is(ErrorKind::kNotFound));
  testing_util::TempDir dir;
  ASSERT_TRUE(File::CreateExclusive(dir.Join("lock")));
  auto again = File::CreateExclusive(dir.Join("lock"));
  ASSERT_FALSE(again);
  // The second creation of a name that already exists fails with kAlreadyExists, not a generic
  // error.
  EXPECT_TRUE(again.error().Is(ErrorKind::kAlreadyExists));
}

TEST(FileTest, MkdirAllUsesTheModeForNewFolders) {
  testing_util::TempDir dir;
  std::string nested = dir.Join("a/b/c");
  ASSERT_TRUE(MkdirAll(nested, 0700));
  // A second call on a folder that already exists succeeds rather than failing.
  ASSERT_TRUE(MkdirAll(nested, 0700));
  EXPECT_EQ(Stat(nested)->mode, 0700u);
  // The intermediate folder "a" takes the mode as well, not only the leaf.
  EXPECT_EQ(Stat(dir.Join("a"))->mode, 0700u);
}

// Whether another holder of an advisory lock on dir would have to wait.
bool LockedElsewhere(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  EXPECT_GE(fd, 0) << dir;
  // flock locks belong to an open file description, so this fresh descriptor competes with the
  // lock even inside the same process; only EWOULDBLOCK counts as busy, and a lock taken here is
  // released by the close.
  bool busy = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return busy;
}

TEST(FileLockTest, LocksAFolderWithoutLeavingAFile) {
  testing_util::TempDir dir;
  const std::string state = dir.Join("state");
  ASSERT_TRUE(MkdirAll(state, 0700));
  {
    auto lock = FileLock::AcquireDir(state);
    ASSERT_TRUE(lock) << lock.error().message();
    EXPECT_TRUE(LockedElsewhere(state));
    // The lock is taken on the folder itself, so no lock file appears inside it.
    EXPECT_EQ(EntryNames(state), std::vector<std::string>{});
  }
  // The lock ends with the scope that held it.
  EXPECT_FALSE(LockedElsewhere(state));

  auto missing = FileLock::AcquireDir(dir.Join("missing"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrorKind::kNotFound)) << missing.error().message();
  EXPECT_FALSE(FileLock::AcquireDir(dir.Write("file", "x")));
  // Refusing a regular file as a lock target creates nothing beside it.
  EXPECT_EQ(EntryNames(dir.path()), (std::vector<std::string>{"file", "state"}));
}

TEST(SyncPathTest, FlushesFilesAndReportsOpenErrors) {
  testing_util::TempDir dir;
  std::string file = dir.Write("spool/transfer-1.multipart", "data");
  // A path with ".." segments that leads back to the same file is accepted.
  EXPECT_TRUE(SyncPath(dir.path() + "/spool/../spool/transfer-1.multipart"));
  EXPECT_TRUE(SyncPath(file));

  auto missing = SyncPath(dir.Join("nope"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + dir.Join("nope") + ": no such file or directory");
  EXPECT_TRUE(missing.error().Is(platform::ErrorKind::kNotFound));

  EXPECT_TRUE(SyncPath(dir.Join("spool")));  // folders too, after a rename into them
}

// Writes go through whole whatever the step; the writeback hint is only a
// hint, so a file that refuses it (a pipe) still takes the writes, and a
// failed write is reported.
TEST(WriteBehindWriterTest, WritesEverythingAndIgnoresARefusedHint) {
  testing_util::TempDir dir;
  auto file = File::Create(dir.Join("spool"));
  ASSERT_TRUE(file);
  // Writes go through a step of 10 bytes.
  WriteBehindWriter spool(*file, 10);
  std::string want;
  for (int i = 0; i < 50; ++i) {
    // Pieces cycle through lengths 1 to 7, so writes cross the 10-byte step at shifting offsets;
    // the 50 pieces add up to 7 × 28 + 1 = 197 bytes.
    std::string piece(static_cast<size_t>(i % 7 + 1), static_cast<char>('a' + i % 26));
    ASSERT_TRUE(spool.Write(piece));
    want += piece;
  }
  // The file is closed before the contents are read back by path.
  ASSERT_TRUE(file->Close());
  EXPECT_EQ(testing_util::ReadAll(dir.Join("spool")), want);

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  File writing(fds[1], "pipe");
  File reading(fds[0], "pipe");
  // A step of 4 under a 10-byte write asks the pipe for the hint more than once, and it refuses
  // each time.
  WriteBehindWriter piped(writing, 4);
  EXPECT_TRUE(piped.Write("0123456789"));
  ASSERT_TRUE(writing.Close());
  char buf[16];
  auto n = reading.Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "0123456789");
  // The write end is closed now, so this writer's write must fail.
  WriteBehindWriter closed(writing, 4);
  EXPECT_FALSE(closed.Write("x"));
}

TEST(TempNameTest, MatchesExactlyWhatCreateTempMakes) {
  testing_util::TempDir dir;
  // "plain" has no star and "a*b*c" has two, so the checker must agree with CreateTemp at both
  // edges.
  for (const char* pattern : {"transfer-*.multipart", "upload-*.zip", "plain", "a*b*c"}) {
    auto made = File::CreateTemp(dir.path(), pattern);
    ASSERT_TRUE(made) << made.error().message();
    EXPECT_TRUE(IsTempName(BaseName(made->path()), pattern)) << made->path();
  }
  // A match needs exactly sixteen lower-case hex digits in place of the star and nothing outside
  // the pattern; each false case breaks one of these.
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
  // Both links carry matching names: one points to a file outside the folder and one to a folder
  // outside it.
  std::filesystem::create_symlink(dir.Join("outside"), folder + "/old-folder-link");

  auto removed =
      RemoveFilesIf(folder, [](std::string_view name) { return name.starts_with("old-"); });
  ASSERT_TRUE(removed) << removed.error().message();
  // Only the two regular files are removed; the matching folder and links are not.
  EXPECT_EQ(*removed, (std::vector<std::string>{"old-1", "old-2"}));
  EXPECT_EQ(ReadDirNames(folder).value(),
            (std::vector<std::string>{"keep", "old-dir", "old-folder-link", "old-link"}));
  EXPECT_EQ(ReadDirNames(dir.Join("spool/old-dir")).value(), std::vector<std::string>{"old-3"});
  // The file a link pointed to keeps its contents, so no link was followed.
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
