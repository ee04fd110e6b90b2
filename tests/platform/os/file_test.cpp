// Files: what holds alike on every system.
#include <string>

#include <gtest/gtest.h>

#include "platform/os/file.h"
#include "platform/os/path.h"
#include "testing/basics.h"

namespace platform::os {
namespace {

TEST(FileTest, PathsWithANulByteAreRefused) {
  testing_util::TempDir dir;
  std::string cut = dir.Join(std::string("a\0b", 3));  // would open <dir>/a
  dir.Write("a", "x");
  auto stat = Stat(cut);
  ASSERT_FALSE(stat);
  EXPECT_TRUE(stat.error().Is(ErrorKind::kInvalid)) << stat.error().message();
  EXPECT_FALSE(ReadFile(cut));
  EXPECT_FALSE(File::Create(cut));
  EXPECT_FALSE(MkdirAll(cut, 0700));
  EXPECT_FALSE(Remove(cut));
  EXPECT_TRUE(Stat(dir.Join("a")));  // the shorter path was never touched
}

}  // namespace
}  // namespace platform::os
