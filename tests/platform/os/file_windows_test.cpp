// Files with Windows semantics: sharing with other holders, replacing a
// file that is open, modes as the read-only attribute, times, the folder
// lock, and the platform's wording.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/base/io.h"
#include "platform/os/file.h"
#include "platform/os/path.h"
#include "testing/basics.h"

namespace platform::os {
namespace {

std::vector<std::string> Names(const std::string& dir) { return ReadDirNames(dir).value(); }

bool RunningOnWine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// Replacing a file nobody holds open works everywhere.
TEST(WindowsFileTest, AtomicReplaceLeavesOnlyTheTarget) {
  testing_util::TempDir dir;
  const std::string path = CleanPath(dir.Join("runtime.json"));
  ASSERT_TRUE(WriteFileAtomic(path, "old"));
  ASSERT_TRUE(WriteFileAtomic(path, "new content"));
  EXPECT_EQ(ReadFile(path).value(), "new content");
  ASSERT_TRUE(WriteFileAtomic(path, "third", {.mode = 0600, .temp_name = ".runtime.json.tmp"}));
  EXPECT_EQ(ReadFile(path).value(), "third");
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"runtime.json"});
  auto bad = WriteFileAtomic(dir.Join("missing/x.json"), "x");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(ErrorKind::kNotFound)) << bad.error().message();
  // A folder in the target's place is not replaced, and nothing is left.
  dir.Write("state.json/keep", "x");
  ReplaceStep step = ReplaceStep::kWrite;
  auto folder = WriteFileAtomic(dir.Join("state.json"), "x", {}, &step);
  ASSERT_FALSE(folder);
  EXPECT_EQ(step, ReplaceStep::kRename);
  EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"runtime.json", "state.json"}));
}

// Only the last "*" takes the random part; '*' itself is no name character
// on Windows, so the patterns here hold one.
TEST(WindowsFileTest, TempNamesMatchWhatCreateTempMakes) {
  testing_util::TempDir dir;
  for (const char* pattern : {"transfer-*.multipart", "upload-*.zip", "plain"}) {
    auto made = File::CreateTemp(dir.path(), pattern);
    ASSERT_TRUE(made) << made.error().message();
    EXPECT_TRUE(IsTempName(BaseName(made->path()), pattern)) << made->path();
  }
  EXPECT_EQ(Names(dir.path()).size(), 3u);
}

// A reader that holds the old file keeps reading the old content after the
// replace; a new reader sees the new one; nothing else is left behind.
TEST(WindowsFileTest, AtomicReplaceOverAFileThatIsHeldOpen) {
  if (RunningOnWine()) {
    GTEST_SKIP() << "Wine refuses to rename over a file that is open, as Windows did before "
                    "its POSIX rename semantics";
  }
  testing_util::TempDir dir;
  const std::string path = CleanPath(dir.Join("runtime.json"));
  ASSERT_TRUE(WriteFileAtomic(path, "old"));
  auto held = File::OpenRead(path);
  ASSERT_TRUE(held) << held.error().message();
  auto replaced = WriteFileAtomic(path, "new content");
  ASSERT_TRUE(replaced) << replaced.error().message();
  EXPECT_EQ(*ReadAll(*held), "old");
  EXPECT_EQ(ReadFile(path).value(), "new content");
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"runtime.json"});

  // Through a fixed temporary name too, and the plain rename.
  ASSERT_TRUE(WriteFileAtomic(path, "third", {.mode = 0600, .temp_name = ".runtime.json.tmp"}));
  EXPECT_EQ(ReadFile(path).value(), "third");
  std::string other = dir.Write("other", "fourth");
  auto again = File::OpenRead(path);
  ASSERT_TRUE(again);
  ASSERT_TRUE(Rename(other, path));
  EXPECT_EQ(ReadFile(path).value(), "fourth");
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"runtime.json"});
}

TEST(WindowsFileTest, ExclusiveCreationAndRemovalWhileOpen) {
  testing_util::TempDir dir;
  const std::string lock = dir.Join("runtime.lock");
  auto first = File::CreateExclusive(lock);
  ASSERT_TRUE(first) << first.error().message();
  auto second = File::CreateExclusive(lock);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(ErrorKind::kAlreadyExists)) << second.error().message();
  EXPECT_EQ(second.error().message(), "open " + lock + ": file exists");
  // Another holder does not keep the name from being removed; the name
  // goes at once (Windows 10's POSIX semantics) or when the holder closes.
  ASSERT_TRUE(first->Write("pid"));
  EXPECT_TRUE(Remove(lock));
  ASSERT_TRUE(first->Close());
  EXPECT_TRUE(Stat(lock).error().Is(ErrorKind::kNotFound));
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{});
}

TEST(WindowsFileTest, ModesAreTheReadOnlyAttribute) {
  testing_util::TempDir dir;
  const std::string path = dir.Join("roots.json");
  ASSERT_TRUE(WriteFileAtomic(path, "{}", {.mode = 0600, .temp_name = ""}));
  EXPECT_EQ(Stat(path)->mode, 0666u);
  ASSERT_TRUE(Chmod(path, 0400));
  EXPECT_EQ(Stat(path)->mode, 0444u);
  // A read-only target is still replaced, and removed, as on POSIX.
  ASSERT_TRUE(WriteFileAtomic(path, "{\"a\":1}", {.mode = 0600, .temp_name = ""}));
  EXPECT_EQ(ReadFile(path).value(), "{\"a\":1}");
  ASSERT_TRUE(Chmod(path, 0444));
  EXPECT_TRUE(Remove(path));
  ASSERT_TRUE(MkdirAll(dir.Join("a/b\\c"), 0700));
  EXPECT_TRUE(Stat(dir.Join("a\\b/c"))->is_dir);
  EXPECT_EQ(Stat(dir.Join("a"))->mode, 0777u);
}

TEST(WindowsFileTest, TouchSetsTheModificationTimeToNow) {
  testing_util::TempDir dir;
  const std::string path = dir.Write("frame.0001.exr", "x");
  namespace fs = std::filesystem;
  fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(48));
  int64_t old_ns = Stat(path)->mtime_ns;
  auto before = std::chrono::system_clock::now();
  ASSERT_TRUE(Touch(path));
  int64_t now_ns = Stat(path)->mtime_ns;
  EXPECT_GT(now_ns - old_ns, int64_t{47} * 3600 * 1'000'000'000);
  // The file system keeps 100 ns ticks; allow one.
  auto before_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                       before.time_since_epoch()).count();
  EXPECT_GE(now_ns, before_ns - 100);
  // The open file and the path agree.
  auto file = File::OpenRead(path);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->Stat()->mtime_ns, now_ns);
  EXPECT_TRUE(file->Stat()->is_regular);
  auto missing = Touch(dir.Join("missing"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrorKind::kNotFound));
}

TEST(WindowsFileTest, ErrorsKeepPlatformWordingAndKind) {
  testing_util::TempDir dir;
  const std::string missing = dir.Join("nonexistent\\tarnoval");
  auto read = ReadFile(missing);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), "open " + missing + ": no such file or directory");
  EXPECT_TRUE(read.error().Wrap("read root grants").Is(ErrorKind::kNotFound));
  auto folder = File::OpenRead(dir.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message(), "open " + dir.path() + ": is a directory");
  auto sync = SyncPath(dir.Join("nope"));
  ASSERT_FALSE(sync);
  EXPECT_EQ(sync.error().message(), "open " + dir.Join("nope") + ": no such file or directory");
  EXPECT_TRUE(SyncPath(dir.path()));  // folders: nothing to flush, no failure
  EXPECT_TRUE(SyncPath(dir.Write("spool", "data")));
}

// Whether another holder of the folder lock would have to wait: the lock's
// own kind of open fails with a sharing violation.
bool LockedElsewhere(const std::string& dir) {
  std::wstring w(dir.begin(), dir.end());
  HANDLE h = ::CreateFileW(w.c_str(), FILE_ADD_SUBDIRECTORY | FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    ::CloseHandle(h);
    return false;
  }
  return ::GetLastError() == ERROR_SHARING_VIOLATION;
}

TEST(WindowsFileLockTest, LocksAFolderWithoutLeavingAFileOrBlockingOthers) {
  testing_util::TempDir dir;
  const std::string state = dir.Join("state");
  ASSERT_TRUE(MkdirAll(state, 0700));
  {
    auto lock = FileLock::AcquireDir(state);
    ASSERT_TRUE(lock) << lock.error().message();
    EXPECT_TRUE(LockedElsewhere(state));
    EXPECT_EQ(Names(state), std::vector<std::string>{});
    // Everything else goes on in the locked folder.
    ASSERT_TRUE(WriteFileAtomic(JoinPath(state, "runtime.json"), "{}"));
    EXPECT_EQ(Names(state), std::vector<std::string>{"runtime.json"});
    ASSERT_TRUE(Remove(JoinPath(state, "runtime.json")));
  }
  EXPECT_FALSE(LockedElsewhere(state));
  auto missing = FileLock::AcquireDir(dir.Join("missing"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrorKind::kNotFound)) << missing.error().message();
  EXPECT_FALSE(FileLock::AcquireDir(dir.Write("file", "x")));
}

TEST(WindowsFileTest, RemovesOnlyMatchingRegularFiles) {
  testing_util::TempDir dir;
  std::string folder = dir.Join("spool");
  dir.Write("spool/old-1", "x");
  dir.Write("spool/old-2", "x");
  dir.Write("spool/keep", "x");
  dir.Write("spool/old-dir/old-3", "x");
  auto held = File::OpenRead(dir.Join("spool/old-2"));  // removed all the same
  ASSERT_TRUE(held);
  auto removed =
      RemoveFilesIf(folder, [](std::string_view name) { return name.starts_with("old-"); });
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_EQ(*removed, (std::vector<std::string>{"old-1", "old-2"}));
  held = Fail("closed");
  EXPECT_EQ(Names(folder), (std::vector<std::string>{"keep", "old-dir"}));
  EXPECT_EQ(Names(dir.Join("spool/old-dir")), std::vector<std::string>{"old-3"});
  auto missing = RemoveFilesIf(dir.Join("missing"), [](std::string_view) { return true; });
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrorKind::kNotFound)) << missing.error().message();
  auto file = RemoveFilesIf(dir.Join("spool/keep"), [](std::string_view) { return true; });
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().message(), "open " + dir.Join("spool/keep") + ": not a directory");
}

TEST(WindowsFileTest, ReadsAtOffsetsSeeksAndAppends) {
  testing_util::TempDir dir;
  const std::string path = dir.Write("frame.exr", "0123456789");
  auto file = File::OpenRead(path);
  ASSERT_TRUE(file);
  char buf[4];
  auto n = file->ReadAt(buf, 6);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "6789");
  n = file->ReadAt(buf, 10);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
  ASSERT_TRUE(file->Seek(2, SEEK_SET));
  n = file->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "2345");
  auto appended = File::OpenAppend(path);
  ASSERT_TRUE(appended);
  ASSERT_TRUE(appended->Write("ab"));
  ASSERT_TRUE(appended->Close());
  EXPECT_EQ(ReadFile(path).value(), "0123456789ab");
}

}  // namespace
}  // namespace platform::os
