// Process services in their Windows forms.
#include <string>

#include <gtest/gtest.h>

#include "platform/os/env.h"
#include "platform/os/path.h"
#include "platform/os/terminal.h"

namespace platform::os {
namespace {

TEST(WindowsEnvTest, ConfigFolderIsRoamingAppData) {
  auto dir = UserConfigDir();
  ASSERT_TRUE(dir) << dir.error().message();
  EXPECT_TRUE(IsAbsPath(*dir)) << *dir;
  EXPECT_TRUE(dir->ends_with("\\AppData\\Roaming")) << *dir;
}

TEST(WindowsEnvTest, UserIsDomainBackslashUser) {
  auto user = UserName();
  ASSERT_TRUE(user) << user.error().message();
  auto slash = user->find('\\');
  ASSERT_NE(slash, std::string::npos) << *user;
  EXPECT_GT(slash, 0u) << *user;
  EXPECT_LT(slash + 1, user->size()) << *user;
}

TEST(WindowsEnvTest, PlatformWordsAndIdentity) {
  EXPECT_EQ(std::string(OSWord()) + "-" + std::string(ArchWord()), "windows-amd64");
  auto host = Hostname();
  ASSERT_TRUE(host) << host.error().message();
  EXPECT_FALSE(host->empty());
  EXPECT_GT(ProcessID(), 0);
}

// Values travel through the wide calls: text beyond the ANSI code page
// comes back as it went in, and an empty value is set, not unset.
TEST(WindowsEnvTest, SetAndGetKeepUnicodeAndEmptyValues) {
  const std::string name = "TARNOVAL_TEST_ENV_\xc3\xa9";
  const std::string value = "D:\\plates\\\xe6\x97\xa5\xe6\x9c\xac";
  ASSERT_TRUE(SetEnv(name, value));
  EXPECT_EQ(Getenv(name), value);
  ASSERT_TRUE(SetEnv(name, ""));
  EXPECT_EQ(Getenv(name), std::optional<std::string>(""));
  ASSERT_TRUE(SetEnv(name, std::nullopt));
  EXPECT_EQ(Getenv(name), std::nullopt);
  std::string big(20000, 'x');  // beyond the first buffer, within the system's 32767
  ASSERT_TRUE(SetEnv(name, big));
  EXPECT_TRUE(Getenv(name) == big);
  ASSERT_TRUE(SetEnv(name, std::nullopt));
}

}  // namespace
}  // namespace platform::os
