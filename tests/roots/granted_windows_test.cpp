// Relative paths on Windows: both separators, and the paths that pass the
// lexical check but still lead out (rooted, drive-relative), which the
// root handle refuses.
#include <string>

#include <gtest/gtest.h>

#include "platform/base/io.h"
#include "platform/os/file.h"
#include "platform/os/path.h"
#include "roots/granted.h"
#include "testing/basics.h"

namespace roots {
namespace {

using platform::ErrorKind;

// Drive and UNC paths are absolute with either separator, and both separators count when checking
// for escapes. A rooted "\frames\a.exr" and a drive-relative "D:a.exr" pass this check.
TEST(WindowsValidateRelativeTest, Table) {
  const std::string relative = "path must be relative to its granted root";
  const std::string escapes = "path escapes its granted root";
  struct Case {
    std::string path, want;  // want empty: passes
  } cases[] = {
      {"", relative},
      {"C:\\x.exr", relative},
      {"C:/x.exr", relative},
      {"\\\\server\\share\\x.exr", relative},
      {"//server/share/x.exr", relative},
      {"..\\x.exr", escapes},
      {"a\\..\\..\\x.exr", escapes},
      {"a/..\\..", escapes},
      {".\\", escapes},
      {"renders\\shot.exr", ""},
      {"renders/shot.exr", ""},
      {"a\\..\\b.exr", ""},
      // Lexically relative; only the root handle knows they lead out.
      {"\\frames\\a.exr", ""},
      {"D:a.exr", ""},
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

// The cleaned root lets root + "\\..." form an absolute path, and drive is its first two
// characters, such as "C:", so drive + "renders\\..." is drive-relative.
TEST(WindowsOpenGrantedTest, OpensBeneathTheRootWhateverTheSeparator) {
  testing_util::TempDir dir;
  std::string root = platform::os::CleanPath(dir.Join("root"));
  dir.Write("root/renders/shot_0001.exr", "frame");
  dir.Write("secret.exr", "secret");
  dir.MakeDir("root/folder.exr");
  std::string drive = root.substr(0, 2);
  struct Case {
    std::string path;
    std::string error;  // empty: opens the frame
  } cases[] = {
      {"renders/shot_0001.exr", ""},
      {"renders\\shot_0001.exr", ""},
      {"renders\\..\\renders/shot_0001.exr", ""},
      {"renders/missing.exr", "stat renders\\missing.exr: no such file or directory"},
      {"folder.exr", "source is not a regular file"},
      {"\\renders\\shot_0001.exr", "stat \\renders\\shot_0001.exr: path escapes from parent"},
      {"/renders/shot_0001.exr", "stat \\renders\\shot_0001.exr: path escapes from parent"},
      {drive + "renders\\shot_0001.exr",
       "stat " + drive + "renders\\shot_0001.exr: path escapes from parent"},
      {"..\\secret.exr", "path escapes its granted root"},
      {root + "\\renders\\shot_0001.exr", "path must be relative to its granted root"},
  };
  // Messages show slashes turned into backslashes, so "/renders/..." is reported as
  // "\renders\...". Rooted and drive-relative paths are refused by the handle at stat.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto file = OpenGranted(root, c.path);
    if (c.error.empty()) {
      ASSERT_TRUE(file) << file.error().message();
      EXPECT_EQ(*platform::ReadAll(*file), "frame");
      continue;
    }
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().message(), c.error);
  }
  // Kinds are checked apart from the table: a missing file and a missing root both give kNotFound.
  auto missing = OpenGranted(root, "renders/missing.exr");
  EXPECT_TRUE(missing.error().Is(ErrorKind::kNotFound));
  auto no_root = OpenGranted(dir.Join("nowhere"), "a.exr");
  ASSERT_FALSE(no_root);
  EXPECT_TRUE(no_root.error().Is(ErrorKind::kNotFound));
}

}  // namespace
}  // namespace roots
