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

TEST(TempNameTest, MatchesExactlyWhatCreateTempMakes) {
  testing_util::TempDir dir;
  for (const char* pattern : {"transfer-*.multipart", "upload-*.zip", "plain", "a*b*c"}) {
    auto made = File::CreateTemp(dir.path(), pattern);
    ASSERT_TRUE(made) << made.error().message();
    EXPECT_TRUE(IsTempName(BaseName(made->path()), pattern)) << made->path();
  }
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

}  // namespace
}  // namespace platform::os
