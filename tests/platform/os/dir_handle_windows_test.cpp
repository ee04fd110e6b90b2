// Opening beneath a folder handle on Windows: both separators inside the
// folder, and every way out refused, the Windows ones (rooted and
// drive-relative paths, UNC shares, streams, device names) included; links
// and junctions that stay inside are followed.
#include "platform/os/dir_handle.h"

#include <windows.h>
#include <winioctl.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "platform/base/io.h"
#include "platform/os/file.h"
#include "platform/os/path.h"
#include "testing/basics.h"

namespace platform::os {
namespace {

std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// A junction (mount point) at link to the folder target, made the way
// mklink /J makes one.
bool MakeJunction(const std::string& link, const std::string& target) {
  if (!::CreateDirectoryW(Wide(link).c_str(), nullptr)) return false;
  HANDLE h = ::CreateFileW(Wide(link).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  std::wstring sub = L"\\??\\" + Wide(target), print = Wide(target);
  std::string buf(16 + (sub.size() + print.size() + 2) * 2, '\0');
  auto put16 = [&](size_t at, size_t v) {
    auto u = static_cast<uint16_t>(v);
    std::memcpy(buf.data() + at, &u, 2);
  };
  DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
  std::memcpy(buf.data(), &tag, 4);
  put16(4, buf.size() - 8);                 // data length
  put16(8, 0);                              // substitute name offset
  put16(10, sub.size() * 2);                // and length
  put16(12, (sub.size() + 1) * 2);          // print name offset
  put16(14, print.size() * 2);              // and length
  std::memcpy(buf.data() + 16, sub.data(), sub.size() * 2);
  std::memcpy(buf.data() + 16 + (sub.size() + 1) * 2, print.data(), print.size() * 2);
  DWORD n = 0;
  BOOL ok = ::DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, buf.data(),
                              static_cast<DWORD>(buf.size()), nullptr, 0, &n, nullptr);
  ::CloseHandle(h);
  return ok != 0;
}

bool MakeLink(const std::string& link, const std::string& target, bool folder) {
  DWORD flags = SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE |
                (folder ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0);
  if (!::CreateSymbolicLinkW(Wide(link).c_str(), Wide(target).c_str(), flags)) return false;
  // Some systems (Wine) answer success and make nothing.
  DWORD a = ::GetFileAttributesW(Wide(link).c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_REPARSE_POINT);
}

// dir\root is the folder; dir\secret.exr and dir\rooted\secret.exr lie
// outside it, the latter under a name that begins like the folder's.
class WindowsDirHandle : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = CleanPath(dir_.Join("root"));
    dir_.Write("root/renders/shot.exr", "inside");
    dir_.Write("secret.exr", "secret");
    dir_.Write("rooted/secret.exr", "secret");
  }
  testing_util::TempDir dir_;
  std::string root_;
};

TEST_F(WindowsDirHandle, OpensInsideWithEitherSeparatorAndRefusesEveryWayOut) {
  const std::string escapes = ": path escapes from parent";
  const std::string drive = root_.substr(0, 2);  // "C:"
  struct Case {
    std::string path;
    std::string error;  // empty: opens the file holding "inside"
  };
  const Case cases[] = {
      {"renders\\shot.exr", ""},
      {"renders/shot.exr", ""},
      {"renders\\\\.\\shot.exr", ""},
      {"renders/../renders\\shot.exr", ""},
      {"renders\\nowhere.exr", "stat renders\\nowhere.exr: no such file or directory"},
      {"renders\\shot.exr\\", "stat renders\\shot.exr\\: not a directory"},
      {"renders\\shot.exr\\x", "stat renders\\shot.exr\\x: not a directory"},
      // Device names are plain names beneath a folder handle.
      {"NUL", "stat NUL: no such file or directory"},
      {"renders\\CON", "stat renders\\CON: no such file or directory"},
      {"..\\secret.exr", "stat ..\\secret.exr" + escapes},
      {"renders\\..\\..\\secret.exr", "stat renders\\..\\..\\secret.exr" + escapes},
      {"\\renders\\shot.exr", "stat \\renders\\shot.exr" + escapes},
      {"/renders/shot.exr", "stat /renders/shot.exr" + escapes},
      {drive + "renders\\shot.exr", "stat " + drive + "renders\\shot.exr" + escapes},
      {root_ + "\\renders\\shot.exr", "stat " + root_ + "\\renders\\shot.exr" + escapes},
      {ToSlash(root_) + "/renders/shot.exr",
       "stat " + ToSlash(root_) + "/renders/shot.exr" + escapes},
      {"\\\\server\\share\\shot.exr", "stat \\\\server\\share\\shot.exr" + escapes},
      {"\\\\?\\" + root_ + "\\renders\\shot.exr",
       "stat \\\\?\\" + root_ + "\\renders\\shot.exr" + escapes},
      {"renders\\shot.exr:stream", "stat renders\\shot.exr:stream" + escapes},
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
      if (c.error.ends_with("no such file or directory")) {
        EXPECT_TRUE(info.error().Is(ErrorKind::kNotFound));
      }
      continue;
    }
    ASSERT_TRUE(info) << info.error().message();
    EXPECT_TRUE(info->is_regular);
    EXPECT_EQ(info->size, 6);
    ASSERT_TRUE(file) << file.error().message();
    auto data = ReadAll(*file);
    ASSERT_TRUE(data) << data.error().message();
    EXPECT_EQ(*data, "inside");
  }
  // Folders, the root among them, open as folders; the caller tells.
  for (std::string folder : {"renders", "renders\\", ".", "renders\\.."}) {
    auto info = handle->StatBeneath(folder);
    ASSERT_TRUE(info) << folder << ": " << info.error().message();
    EXPECT_TRUE(info->is_dir) << folder;
    EXPECT_FALSE(info->is_regular) << folder;
  }
}

TEST_F(WindowsDirHandle, FilesStayUsableAfterTheHandleCloses) {
  Result<File> file = Fail("not opened");
  {
    auto handle = DirHandle::Open(root_);
    ASSERT_TRUE(handle);
    file = handle->OpenBeneath("renders/shot.exr");
    ASSERT_TRUE(file) << file.error().message();
  }
  EXPECT_EQ(*ReadAll(*file), "inside");
}

TEST_F(WindowsDirHandle, OpeningTheFolderFailsAsTheSystemSays) {
  auto missing = DirHandle::Open(dir_.Join("missing"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrorKind::kNotFound)) << missing.error().message();
  auto file = DirHandle::Open(dir_.Join("secret.exr"));
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().message(), "open " + dir_.Join("secret.exr") + ": not a directory");
}

// Links and junctions need a system that makes them (Windows with
// developer mode or the right to create links); Wine makes none.
TEST_F(WindowsDirHandle, FollowsLinksAndJunctionsThatStayInsideAndRefusesTheRest) {
  if (!MakeLink(root_ + "\\abs_file", root_ + "\\renders\\shot.exr", false)) {
    GTEST_SKIP() << "this system makes no symbolic links";
  }
  const std::string escapes = ": path escapes from parent";
  ASSERT_TRUE(MakeLink(root_ + "\\abs_folder", root_ + "\\renders", true));
  ASSERT_TRUE(MakeLink(root_ + "\\abs_root", root_, true));
  ASSERT_TRUE(MakeLink(root_ + "\\rel_file", "renders\\shot.exr", false));
  ASSERT_TRUE(MakeLink(root_ + "\\renders\\up", "..\\abs_file", false));
  ASSERT_TRUE(MakeLink(root_ + "\\abs_outside", dir_.Join("secret.exr"), false));
  ASSERT_TRUE(MakeLink(root_ + "\\abs_lookalike", CleanPath(dir_.Join("rooted/secret.exr")), false));
  ASSERT_TRUE(MakeLink(root_ + "\\rel_outside", "..\\secret.exr", false));
  ASSERT_TRUE(MakeLink(root_ + "\\rooted_target", "\\secret.exr", false));
  ASSERT_TRUE(MakeLink(root_ + "\\loop_a", root_ + "\\loop_b", false));
  ASSERT_TRUE(MakeLink(root_ + "\\loop_b", root_ + "\\loop_a", false));
  bool junctions = MakeJunction(root_ + "\\junction_in", root_ + "\\renders") &&
                   MakeJunction(root_ + "\\junction_out", CleanPath(dir_.path()));
  struct Case {
    std::string path;
    std::string error;
  };
  std::vector<Case> cases = {
      {"abs_file", ""},
      {"abs_folder\\shot.exr", ""},
      {"abs_root\\abs_root\\abs_file", ""},
      {"rel_file", ""},
      {"renders\\up", ""},
      {"abs_file\\", "stat abs_file\\: not a directory"},
      {"loop_a", "stat loop_a: too many levels of symbolic links"},
      {"abs_outside", "stat abs_outside" + escapes},
      {"abs_lookalike", "stat abs_lookalike" + escapes},
      {"rel_outside", "stat rel_outside" + escapes},
      {"rooted_target", "stat rooted_target" + escapes},
      {"abs_root\\..\\secret.exr", "stat abs_root\\..\\secret.exr" + escapes},
  };
  if (junctions) {
    cases.push_back({"junction_in\\shot.exr", ""});
    cases.push_back({"junction_out\\secret.exr", "stat junction_out\\secret.exr" + escapes});
  }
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
      continue;
    }
    ASSERT_TRUE(info) << info.error().message();
    EXPECT_TRUE(info->is_regular);
    ASSERT_TRUE(file) << file.error().message();
    EXPECT_EQ(*ReadAll(*file), "inside");
  }
}

}  // namespace
}  // namespace platform::os
