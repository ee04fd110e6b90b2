// The Windows path rules: drive letters, both separators, UNC shares, and
// what counts as absolute.
#include <string>

#include <gtest/gtest.h>

#include "platform/os/path.h"

namespace platform::os {
namespace {

// Both separators come out as backslashes, and the volume prefix, a drive letter or a
// \\server\share pair, is kept out of the cleaning, so ".." cannot climb above it:
// "\\server\share\.." ends at the share root.
TEST(WindowsPathTest, CleansLexicallyKeepingTheVolume) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"D:/shows//plates/", "D:\\shows\\plates"},
      {"D:\\shows\\plates", "D:\\shows\\plates"},
      {"D:\\shows\\.\\plates\\..\\renders", "D:\\shows\\renders"},
      {"D:\\..\\x", "D:\\x"},  // dropped at the root
      {"D:/", "D:\\"},
      {"D:", "D:."},
      {"D:a\\..\\..\\b", "D:..\\b"},  // drive-relative stays relative
      {"\\\\server\\share\\plates\\", "\\\\server\\share\\plates"},
      {"//server/share/a/../b", "\\\\server\\share\\b"},
      {"\\\\server\\share\\..", "\\\\server\\share\\"},
      {"\\shows\\\\plates", "\\shows\\plates"},
      {"a/./b", "a\\b"},
      {"a/../../x", "..\\x"},
      {"a/..", "."},
      {"", "."},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
  EXPECT_EQ(kPathSeparator, '\\');
}

// A path is absolute only with a letter drive and a separator after it, or with two leading
// separators; "D:plates" and "\shows" still depend on a current folder or drive, and "1:\x" fails
// because the drive is a digit.
TEST(WindowsPathTest, AbsoluteNeedsADriveAndARootOrTwoSeparators) {
  struct Case {
    std::string path;
    bool abs;
  } cases[] = {
      {"D:\\shows\\plates", true}, {"D:/shows", true},          {"d:\\", true},
      {"\\\\server\\share\\x", true}, {"//server/share", true}, {"\\\\?\\D:\\x", true},
      {"\\shows\\plates", false},  {"/shows/plates", false},    {"D:plates", false},
      {"D:", false},               {"shows\\plates", false},    {"", false},
      {"1:\\x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsAbsPath(c.path), c.abs) << c.path;
}

// DirName keeps the separators as written and keeps the one after a volume root, so "D:\plates"
// gives "D:\".
TEST(WindowsPathTest, SplitsAndJoinsAtEitherSeparator) {
  struct Case {
    std::string path, dir, base;
  } cases[] = {
      {"D:\\shows\\plates", "D:\\shows", "plates"},
      {"D:/shows/plates", "D:/shows", "plates"},
      {"D:\\plates", "D:\\", "plates"},
      {"D:plates", "D:", "plates"},
      {"\\\\server\\share\\x", "\\\\server\\share\\", "x"},
      {"plates", ".", "plates"},
      {"a/b\\c", "a/b", "c"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DirName(c.path), c.dir) << c.path;
    EXPECT_EQ(BaseName(c.path), c.base) << c.path;
  }
  EXPECT_EQ(JoinPath("D:\\shows", "plates/a.exr"), "D:\\shows\\plates\\a.exr");
  // JoinPath cleans its result, so "..\x" joined to "D:\shows\" climbs to "D:\x".
  EXPECT_EQ(JoinPath("D:\\shows\\", "..\\x"), "D:\\x");
  EXPECT_EQ(JoinPath("", "a/b"), "a\\b");
  EXPECT_EQ(FromSlash("renders/plate.1001.dpx"), "renders\\plate.1001.dpx");
  EXPECT_EQ(ToSlash("renders\\plate.1001.dpx"), "renders/plate.1001.dpx");
  // Names inside archives keep '/' whatever the host.
  EXPECT_EQ(CleanSlash("a\\b/../c"), "c");
}

}  // namespace
}  // namespace platform::os
