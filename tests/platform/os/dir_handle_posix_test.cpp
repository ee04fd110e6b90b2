// Opening beneath a folder handle: links are followed while they stay in the
// folder, relative or absolute, and every way out is refused.
#include "platform/os/dir_handle.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/base/io.h"
#include "testing/basics.h"

namespace platform::os {
namespace {

namespace fs = std::filesystem;

// dir/root is the folder; dir/secret.exr and dir/rooted/secret.exr lie
// outside it, the latter under a name that begins like the folder's.
class DirHandleLinks : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.Join("root");
    dir_.Write("root/renders/shot.exr", "inside");
    dir_.Write("secret.exr", "secret");
    dir_.Write("rooted/secret.exr", "secret");
    link(root_ + "/renders/shot.exr", "abs_file");
    link(root_ + "/renders", "abs_folder");
    link(root_, "abs_root");
    link(root_ + "/renders/../renders/./shot.exr", "abs_winding");
    link(root_ + "//renders/shot.exr", "abs_doubled_slash");
    link(root_ + "/abs_file", "abs_to_abs");
    link("abs_file", "rel_to_abs");
    link("../abs_folder/shot.exr", "renders/up_to_abs");
    link(root_ + "/renders/nowhere.exr", "abs_dangling");
    link(dir_.Join("secret.exr"), "abs_outside");
    link(root_ + "/../secret.exr", "abs_up_outside");
    link(dir_.Join("rooted/secret.exr"), "abs_lookalike");
    link("/", "abs_system_root");
    link("../secret.exr", "rel_outside");
    link(root_ + "/rel_outside", "abs_to_rel_outside");
    link(root_ + "/loop_b", "loop_a");
    link(root_ + "/loop_a", "loop_b");
    // chain_0 is the file; chain_N leads to it through N absolute links.
    link(root_ + "/renders/shot.exr", "chain_1");
    for (int i = 2; i <= 41; ++i) {
      link(root_ + "/chain_" + std::to_string(i - 1), "chain_" + std::to_string(i));
    }
  }
  void link(const std::string& target, const std::string& name) {
    fs::create_symlink(target, root_ + "/" + name);
  }

  testing_util::TempDir dir_;
  std::string root_;
};

TEST_F(DirHandleLinks, FollowsLinksThatStayInsideAndRefusesTheRest) {
  const std::string escapes = ": path escapes from parent";
  struct Case {
    std::string path;
    std::string error;  // empty: opens the file holding "inside"
  };
  const Case cases[] = {
      {"abs_file", ""},
      {"abs_folder/shot.exr", ""},
      {"abs_root/renders/shot.exr", ""},
      {"abs_root/abs_root/abs_file", ""},
      {"abs_winding", ""},
      {"abs_doubled_slash", ""},
      {"abs_to_abs", ""},
      {"rel_to_abs", ""},
      {"renders/up_to_abs", ""},
      {"renders/../abs_file", ""},
      {"chain_40", ""},
      {"chain_41", "stat chain_41: too many levels of symbolic links"},
      {"loop_a", "stat loop_a: too many levels of symbolic links"},
      {"abs_dangling", "stat abs_dangling: no such file or directory"},
      {"abs_file/", "stat abs_file/: not a directory"},
      {"abs_outside", "stat abs_outside" + escapes},
      {"abs_up_outside", "stat abs_up_outside" + escapes},
      {"abs_lookalike", "stat abs_lookalike" + escapes},
      {"abs_system_root" + dir_.Join("secret.exr"),
       "stat abs_system_root" + dir_.Join("secret.exr") + escapes},
      {"abs_root/../secret.exr", "stat abs_root/../secret.exr" + escapes},
      {"abs_to_rel_outside", "stat abs_to_rel_outside" + escapes},
      {"abs_folder/../../secret.exr", "stat abs_folder/../../secret.exr" + escapes},
      {"rel_outside", "stat rel_outside" + escapes},
      {"../secret.exr", "stat ../secret.exr" + escapes},
      {root_ + "/renders/shot.exr", "stat " + root_ + "/renders/shot.exr" + escapes},
  };
  auto handle = DirHandle::Open(root_);
  ASSERT_TRUE(handle) << handle.error().message();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto info = handle->StatBeneath(c.path);
    auto file = handle->OpenBeneath(c.path);
    if (!c.error.empty()) {
      ASSERT_FALSE(info);
      EXPECT_EQ(info.error().message(), c.error);
      ASSERT_FALSE(file);
      EXPECT_EQ(file.error().message(), "open" + c.error.substr(4));
      if (c.error.ends_with(escapes)) {
        EXPECT_TRUE(info.error().Is(ErrorKind::kPermission));
      }
      continue;
    }
    ASSERT_TRUE(info) << info.error().message();
    EXPECT_TRUE(info->is_regular);
    ASSERT_TRUE(file) << file.error().message();
    auto data = ReadAll(*file);
    ASSERT_TRUE(data);
    EXPECT_EQ(*data, "inside");
  }
  // A link to a folder inside, with a trailing slash, names that folder.
  auto folder = handle->StatBeneath("abs_folder/");
  ASSERT_TRUE(folder) << folder.error().message();
  EXPECT_FALSE(folder->is_regular);
}

// The folder opened through a link of its own: absolute links may use the
// name it was opened by or the name the system gives it.
TEST_F(DirHandleLinks, AbsoluteLinksMayUseEitherNameOfTheFolder) {
  fs::create_symlink(root_, dir_.Join("alias"));
  fs::create_symlink(dir_.Join("alias/renders/shot.exr"), root_ + "/by_alias");
  auto handle = DirHandle::Open(dir_.Join("alias"));
  ASSERT_TRUE(handle) << handle.error().message();
  for (std::string path : {"abs_file", "by_alias"}) {
    auto file = handle->OpenBeneath(path);
    ASSERT_TRUE(file) << path << ": " << file.error().message();
    EXPECT_EQ(*ReadAll(*file), "inside");
  }
}

}  // namespace
}  // namespace platform::os
