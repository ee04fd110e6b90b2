// Relative-path checks and opening files strictly beneath a granted root.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/os/file.h"
#include "roots/granted.h"
#include "testing/testing.h"

namespace roots {
namespace {

using platform::ErrorKind;

// Empty and absolute paths are not relative. Any path whose cleaned form is "." or climbs above
// its start escapes, so "." is refused because it names the root itself. "a/../b.exr" stays inside
// and passes, and names that merely begin with ".." pass too.
TEST(ValidateRelativeTest, Table) {
  const std::string relative = "path must be relative to its granted root";
  const std::string escapes = "path escapes its granted root";
  struct Case {
    std::string path, want;  // want empty: passes
  } cases[] = {
      {"", relative},
      {"/x.exr", relative},
      {"//server/share/x.exr", relative},
      {"/", relative},
      {"../x.exr", escapes},
      {"a/../../x.exr", escapes},
      {".", escapes},
      {"./", escapes},
      {"a/..", escapes},
      {"..", escapes},
      {"a/./../..//b", escapes},
      {"a/../b.exr", ""},
      {"shot_0001.exr", ""},
      {"renders//./shot.exr", ""},
      {"..shot.exr", ""},
      {"C:\\x.exr", ""},  // an ordinary name on Linux
  };
  for (const auto& c : cases) {
    auto got = validateRelative(c.path);
    if (c.want.empty()) {
      EXPECT_TRUE(got) << c.path << ": " << got.error().message();
    } else {
      ASSERT_FALSE(got) << c.path;
      EXPECT_EQ(got.error().message(), c.want) << c.path;
    }
  }
}

// root/ is granted; secret.exr lies beside it, outside.
class GrantedTest : public ::testing::Test {
 protected:
  // The layout covers links that stay inside (relative, climbing but ending inside, to a
  // directory, absolute to an inside target), links that leave (relative, absolute, to the
  // parent), a dangling link, and an empty directory and a FIFO for the regular-file check.
  void SetUp() override {
    root_ = dir_.Join("root");
    dir_.Write("secret.exr", "secret");
    dir_.Write("root/renders/shot_0001.exr", "frame one");
    std::filesystem::create_directories(root_ + "/empty_dir");
    namespace fs = std::filesystem;
    fs::create_symlink("renders/shot_0001.exr", root_ + "/inside_link");
    fs::create_symlink("../renders/shot_0001.exr", root_ + "/renders/up_inside_link");
    fs::create_symlink("renders", root_ + "/renders_link");
    fs::create_symlink("../secret.exr", root_ + "/outside_link");
    fs::create_symlink(root_ + "/renders/shot_0001.exr", root_ + "/absolute_link");
    fs::create_symlink(dir_.Join("secret.exr"), root_ + "/absolute_outside_link");
    fs::create_symlink("..", root_ + "/parent_link");
    fs::create_symlink("nowhere.exr", root_ + "/dangling_link");
    // A FIFO is neither a file nor a directory, so it exercises the regular-file check.
    ASSERT_EQ(::mkfifo((root_ + "/pipe").c_str(), 0600), 0);
  }

  testing_util::TempDir dir_;
  std::string root_;
};

// Reads in 64-byte chunks until a read fails or returns zero bytes, returning what was read so
// far.
std::string readAll(platform::os::File& file) {
  std::string out;
  char buf[64];
  for (;;) {
    auto n = file.Read(buf);
    if (!n || *n == 0) return out;
    out.append(buf, *n);
  }
}

// Links are followed and judged by where they land, so absolute_link opens. Targets outside fail
// at stat with kPermission, missing targets give kNotFound, and non-regular entries give kOther.
// Lexical refusals give kInvalid.
TEST_F(GrantedTest, OpensInsideAndRefusesEverythingElse) {
  const std::string escapes = ": path escapes from parent";
  struct Case {
    std::string path;
    std::string want_error;  // empty: opens "frame one"
    // Cases that name no kind expect kOther.
    ErrorKind kind = ErrorKind::kOther;
  } cases[] = {
      {"renders/shot_0001.exr", ""},
      {"inside_link", ""},
      {"renders/up_inside_link", ""},
      {"renders_link/shot_0001.exr", ""},
      {"renders/../renders/shot_0001.exr", ""},
      {"absolute_link", ""},
      {"outside_link", "stat outside_link" + escapes, ErrorKind::kPermission},
      {"absolute_outside_link", "stat absolute_outside_link" + escapes, ErrorKind::kPermission},
      {"parent_link/secret.exr", "stat parent_link/secret.exr" + escapes, ErrorKind::kPermission},
      {"missing.exr", "stat missing.exr: no such file or directory", ErrorKind::kNotFound},
      {"dangling_link", "stat dangling_link: no such file or directory", ErrorKind::kNotFound},
      {"renders/shot_0001.exr/", "stat renders/shot_0001.exr/: not a directory"},
      {"empty_dir", "source is not a regular file"},
      {"renders", "source is not a regular file"},
      {"pipe", "source is not a regular file"},
      {"../secret.exr", "path escapes its granted root", ErrorKind::kInvalid},
      {"a/../..", "path escapes its granted root", ErrorKind::kInvalid},
      {"", "path must be relative to its granted root", ErrorKind::kInvalid},
      {dir_.Join("secret.exr"), "path must be relative to its granted root", ErrorKind::kInvalid},
  };
  for (const auto& c : cases) {
    auto file = OpenGranted(root_, c.path);
    if (c.want_error.empty()) {
      ASSERT_TRUE(file) << c.path << ": " << file.error().message();
      // The root handle is already closed; the file stays usable.
      EXPECT_EQ(readAll(*file), "frame one") << c.path;
    } else {
      ASSERT_FALSE(file) << c.path;
      EXPECT_EQ(file.error().message(), c.want_error) << c.path;
      EXPECT_EQ(file.error().kind(), c.kind) << c.path;
    }
  }
}

// The root does not exist, yet the lexical error is returned, so the path is checked before the
// root is opened.
TEST_F(GrantedTest, RelativePathIsCheckedBeforeTheRoot) {
  auto file = OpenGranted(dir_.Join("no_such_root"), "../secret.exr");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().message(), "path escapes its granted root");
}

// A failed root open keeps the "open <root>" wording and kNotFound.
TEST_F(GrantedTest, RootFailuresKeepThePlatformWording) {
  auto missing = OpenGranted(dir_.Join("gone"), "a.exr");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + dir_.Join("gone") + ": no such file or directory");
  EXPECT_TRUE(missing.error().Is(ErrorKind::kNotFound));

  // Opening a regular file as the root fails as not a directory.
  auto file_root = platform::os::DirHandle::Open(dir_.Join("secret.exr"));
  ASSERT_FALSE(file_root);
  EXPECT_EQ(file_root.error().message(), "open " + dir_.Join("secret.exr") + ": not a directory");
}

// Paths that skip the lexical check are still held beneath the root by the
// handle itself.
TEST_F(GrantedTest, HandleRefusesEscapesOnItsOwn) {
  // openRegular skips validateRelative, so these refusals come from the directory handle alone,
  // reported at stat.
  auto root = platform::os::DirHandle::Open(root_);
  ASSERT_TRUE(root) << root.error().message();
  for (std::string path : {std::string("../secret.exr"), dir_.Join("secret.exr")}) {
    auto file = openRegular(*root, path);
    ASSERT_FALSE(file) << path;
    EXPECT_EQ(file.error().message(), "stat " + path + ": path escapes from parent");
  }
  // An embedded NUL would otherwise cut the path short at the kernel.
  std::string with_nul("renders/shot_0001.exr\0.txt", 26);
  auto file = openRegular(*root, with_nul);
  ASSERT_FALSE(file);
  EXPECT_TRUE(file.error().Is(ErrorKind::kInvalid));
}

TEST_F(GrantedTest, RefusesAnUnreadableFile) {
  // A process with effective uid 0 could read the mode-0 file, so the test would not hold.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  dir_.Write("root/locked.exr", "x");
  // The error names "open" rather than "stat", so the file is found and refused only when it is
  // opened.
  ASSERT_EQ(::chmod((root_ + "/locked.exr").c_str(), 0), 0);
  auto file = OpenGranted(root_, "locked.exr");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().message(), "open locked.exr: permission denied");
  EXPECT_TRUE(file.error().Is(ErrorKind::kPermission));
}

}  // namespace
}  // namespace roots
