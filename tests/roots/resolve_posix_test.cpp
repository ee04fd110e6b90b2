// Resolution failures with POSIX paths and links.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "roots/resolve_fixture.h"

namespace roots {
namespace {

using platform::ErrorKind;

TEST_F(ResolveTest, Failures) {
  std::filesystem::remove(root_ + "/renders/shot_0002.exr");
  std::filesystem::create_directories(root_ + "/folder_0001.exr");
  std::filesystem::create_symlink("../secret.exr", root_ + "/out_0001.exr");
  const std::string escapes = "path escapes from parent";
  struct Case {
    std::string root_id, pattern;
    int64_t start, end;
    std::string want;
    ErrorKind kind = ErrorKind::kOther;
  } cases[] = {
      {"other", "renders/shot_%04d.exr", 1, 3, R"(root "other" is not granted to this agent)"},
      {"gone", "renders/shot_%04d.exr", 1, 3,
       R"(open root "gone": open )" + dir_.Join("gone") + ": no such file or directory",
       ErrorKind::kNotFound},
      {"studio", "beauty.exr", 1, 2, "literal files require a single frame"},
      {"studio", "", 1, 2, "literal files require a single frame"},
      {"studio", "", 1, 1, R"(pattern "" must contain exactly one %d or %0Nd placeholder)",
       ErrorKind::kInvalid},
      {"studio", "shot_%019d.exr", 1, 1, R"(pattern "shot_%019d.exr" has invalid frame padding)",
       ErrorKind::kInvalid},
      {"studio", "../shot_%04d.exr", 1, 1, "frame 1: path escapes its granted root",
       ErrorKind::kInvalid},
      {"studio", "/etc/shot_%04d.exr", 1, 1, "frame 1: path must be relative to its granted root",
       ErrorKind::kInvalid},
      {"studio", "renders/shot_%04d.exr", 1, 3,
       "frame 2 (renders/shot_0002.exr): stat renders/shot_0002.exr: no such file or directory",
       ErrorKind::kNotFound},
      {"studio", "folder_%04d.exr", 1, 1,
       "frame 1 (folder_0001.exr): source is not a regular file"},
      {"studio", "out_%04d.exr", 1, 1,
       "frame 1 (out_0001.exr): stat out_0001.exr: " + escapes, ErrorKind::kPermission},
  };
  // "gone" is granted to a folder that does not exist, so opening the root fails with kNotFound.
  // "other" has no grant at all.
  Grants grants = grants_;
  grants["gone"] = dir_.Join("gone");
  for (const auto& c : cases) {
    auto it = item(c.pattern, c.start, c.end);
    // Set after item(), which always fills in "studio".
    it.root_id = c.root_id;
    auto m = Resolve(grants, draft_, it);
    ASSERT_FALSE(m) << c.pattern;
    EXPECT_EQ(m.error().message(), c.want) << c.pattern;
    EXPECT_EQ(m.error().kind(), c.kind) << c.pattern;
  }
}

}  // namespace
}  // namespace roots
