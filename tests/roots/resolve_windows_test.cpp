// Resolution failures with Windows paths: messages name the path as the
// pattern gave it, and patterns that pass the lexical check but lead out of the root
// (rooted, drive-relative) are refused by the root handle.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "roots/resolve_fixture.h"

namespace roots {
namespace {

using platform::ErrorKind;

TEST_F(ResolveTest, WindowsFailures) {
  std::filesystem::remove(root_ + "/renders/shot_0002.exr");
  std::filesystem::create_directories(root_ + "/folder_0001.exr");
  const std::string escapes = "path escapes from parent";
  const std::string drive = root_.substr(0, 2);
  struct Case {
    std::string pattern;
    int64_t start, end;
    std::string want;
    ErrorKind kind = ErrorKind::kOther;
  } cases[] = {
      {"../shot_%04d.exr", 1, 1, "frame 1: path escapes its granted root", ErrorKind::kInvalid},
      {"renders\\..\\..\\shot_%04d.exr", 1, 1, "frame 1: path escapes its granted root",
       ErrorKind::kInvalid},
      {"C:\\shot_%04d.exr", 1, 1, "frame 1: path must be relative to its granted root",
       ErrorKind::kInvalid},
      {"//server/share/shot_%04d.exr", 1, 1,
       "frame 1: path must be relative to its granted root", ErrorKind::kInvalid},
      {"renders/shot_%04d.exr", 1, 3,
       "frame 2 (renders/shot_0002.exr): stat renders/shot_0002.exr: no such file or directory",
       ErrorKind::kNotFound},
      {"folder_%04d.exr", 1, 1, "frame 1 (folder_0001.exr): source is not a regular file"},
      {"/renders/shot_%04d.exr", 1, 1,
       "frame 1 (/renders/shot_0001.exr): stat /renders/shot_0001.exr: " + escapes,
       ErrorKind::kPermission},
      {drive + "shot_%04d.exr", 1, 1,
       "frame 1 (" + drive + "shot_0001.exr): stat " + drive + "shot_0001.exr: " + escapes,
       ErrorKind::kPermission},
  };
  for (const auto& c : cases) {
    auto m = Resolve(grants_, draft_, item(c.pattern, c.start, c.end));
    ASSERT_FALSE(m) << c.pattern;
    EXPECT_EQ(m.error().message(), c.want) << c.pattern;
    EXPECT_EQ(m.error().kind(), c.kind) << c.pattern;
  }
}

}  // namespace
}  // namespace roots
