// The default Agent state directory.
#include "agent/state_dir.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "testing/testing.h"

namespace agent {
namespace {

using testing_util::ScopedEnv;

// A non-blank state dir variable wins, trimmed of surrounding whitespace but otherwise kept as
// given. A blank one counts as unset. The XDG config home comes next, then HOME, each with the
// agent's subdirectory appended and without doubled slashes. With neither set, the call fails.
TEST(DefaultStateDirTest, Table) {
  struct Case {
    std::optional<std::string> state_dir, xdg, home;
    std::string want, error;
  } cases[] = {
      {"  relative//state/ \t", "/cfg", "/home/u", "relative//state/", ""},
      {"/abs/state", std::nullopt, std::nullopt, "/abs/state", ""},
      {std::nullopt, "/cfg/", "/home/u", "/cfg/Tarnoval/agent", ""},
      {" \u00a0", std::nullopt, "/home/u", "/home/u/.config/Tarnoval/agent", ""},
      {std::nullopt, std::nullopt, std::nullopt, "",
       "neither $XDG_CONFIG_HOME nor $HOME are defined"},
  };
  for (const auto& c : cases) {
    ScopedEnv env(
        {{"TARNOVAL_AGENT_STATE_DIR", c.state_dir}, {"XDG_CONFIG_HOME", c.xdg}, {"HOME", c.home}});
    auto got = DefaultStateDir();
    // An empty error marks a case that must succeed.
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

}  // namespace
}  // namespace agent
