// Root grants with Windows paths: drive letters, both separators, UNC
// shares, and the paths that are not absolute there.
#include "roots/grants.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/os/path.h"
#include "testing/basics.h"

namespace roots {
namespace {

template <class T>
std::string Message(const platform::Result<T>& r) {
  return r ? "" : r.error().message();
}

TEST(WindowsParseGrantsTest, Table) {
  const std::string not_absolute = "\" must map to an absolute local path";
  struct Case {
    std::vector<std::string> texts;
    Grants want;
    std::string error;  // empty: success
  } cases[] = {
      {{"plates=D:\\shows\\plates"}, {{"plates", "D:\\shows\\plates"}}, ""},
      {{"plates=D:/shows//plates/"}, {{"plates", "D:\\shows\\plates"}}, ""},
      {{"plates=D:\\shows\\.\\x\\..\\plates\\"}, {{"plates", "D:\\shows\\plates"}}, ""},
      {{"root=D:\\"}, {{"root", "D:\\"}}, ""},
      {{"up=D:\\.."}, {{"up", "D:\\"}}, ""},
      {{"plates=\\\\server\\share\\plates"}, {{"plates", "\\\\server\\share\\plates"}}, ""},
      {{"plates=//server/share/plates/"}, {{"plates", "\\\\server\\share\\plates"}}, ""},
      {{"a=D:\\x=y"}, {{"a", "D:\\x=y"}}, ""},
      {{"plates=\\shows\\plates"}, {}, "root grant \"plates" + not_absolute},
      {{"plates=/shows/plates"}, {}, "root grant \"plates" + not_absolute},
      {{"plates=shows\\plates"}, {}, "root grant \"plates" + not_absolute},
      {{"plates=D:plates"}, {}, "root grant \"plates" + not_absolute},
      {{"plates=D:"}, {}, "root grant \"plates" + not_absolute},
      {{"PLATES=D:\\x"}, {}, "root grant ID \"PLATES\" must match ^[a-z0-9][a-z0-9._-]{0,79}$"},
      {{"=D:\\x"}, {}, "root grant \"=D:\\\\x\" must use root_id=/absolute/path"},
      {{"a=D:\\x", "a=d:/x/"}, {}, "duplicate root grant \"a\""},
  };
  for (const auto& c : cases) {
    auto got = ParseGrants(c.texts);
    ASSERT_EQ(Message(got), c.error) << ::testing::PrintToString(c.texts);
    if (got) {
      EXPECT_EQ(*got, c.want) << ::testing::PrintToString(c.texts);
    }
  }
}

// Paths agree after cleaning, so a trailing separator is the same grant;
// a path on another drive is not, and %q doubles the backslashes.
TEST(WindowsParseEnvironmentGrantsTest, MergesCleanedPaths) {
  auto same = ParseEnvironmentGrants("plates=D:\\a", R"({"plates":"D:\\a\\"})");
  ASSERT_TRUE(same) << same.error().message();
  EXPECT_EQ(*same, (Grants{{"plates", "D:\\a"}}));
  auto other = ParseEnvironmentGrants("plates=D:\\a", R"({"plates":"E:\\a"})");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "root grant \"plates\" maps to both \"D:\\\\a\" and \"E:\\\\a\"");
}

TEST(WindowsStoreTest, SavedGrantsLoadBackCleaned) {
  testing_util::TempDir dir;
  std::string state = platform::os::JoinPath(dir.path(), "Tarnoval/agent");
  std::string plates = platform::os::CleanPath(dir.MakeDir("plates"));
  ASSERT_TRUE(SaveGrants(state, {{"plates", platform::os::ToSlash(plates) + "/"}}));
  std::string stored = testing_util::ReadAll(platform::os::JoinPath(state, "roots.json"));
  // The JSON text holds the cleaned path, its backslashes escaped.
  std::string escaped;
  for (char c : plates) escaped += c == '\\' ? std::string("\\\\") : std::string(1, c);
  EXPECT_NE(stored.find("\"plates\": \"" + escaped + "\""), std::string::npos) << stored;
  auto loaded = LoadGrants(state);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(*loaded, (Grants{{"plates", plates}}));
  // A granted folder that does not exist cannot be saved.
  auto missing = SaveGrants(state, {{"gone", platform::os::JoinPath(dir.path(), "gone")}});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(platform::ErrorKind::kNotFound)) << missing.error().message();
}

}  // namespace
}  // namespace roots
