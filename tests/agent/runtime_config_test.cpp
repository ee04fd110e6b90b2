/*
 * Tests how the agent's runtime configuration is derived: name folding, the default agent name
 * taken from the environment, default filling and identity derivation in normalize, and the
 * failures of normalize.
 */
#include "agent/runtime_config.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "platform/base/crypto.h"
#include "testing/testing.h"

namespace agent {
namespace {

using EnvChanges = std::map<std::string, std::optional<std::string>>;

// Letters are lowered and runs of other characters fold into one hyphen, with leading and trailing
// hyphens dropped. So "  --a--b--  " gives "a-b", and input with nothing kept gives an empty name.
TEST(NormalizeNameTest, KeepsNameSafeCharactersAndFoldsTheRest) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"jdoe", "jdoe"},
      {"ACME\\John Smith", "acme-john-smith"},
      {"Mary.Ann O'Neil", "mary.ann-o-neil"},
      {"  --a--b--  ", "a-b"},
      {"!!!", ""},
      {"ÄÖÜ", ""},
      {"caf\xc3\xa9-bar", "caf-bar"},
      {"bad\xff" "byte", "bad-byte"},
      {"\xe2\x84\xaa" "elvin", "kelvin"},  // KELVIN SIGN lower-cases to ASCII k
      {"\xc4\xb0stanbul", "i-stanbul"},    // dotted capital I: i and a combining dot
      {"a_b.c9", "a_b.c9"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeName(c.in), c.want) << c.in;
}

// A blank or wholly unsafe USER falls through to USERNAME, and an empty USERNAME falls through to
// a fixed prefix; each result is followed by "-agent-1".
TEST(DefaultAgentNameTest, UserThenUsernameThenFallback) {
  struct Case {
    const char* user;
    const char* username;
    std::string want;
  } cases[] = {
      {"jdoe", "other", "jdoe-agent-1"},
      {"   ", "Mary.Ann O'Neil", "mary.ann-o-neil-agent-1"},
      {"***", "", "tarnoval-agent-1"},
  };
  for (const auto& c : cases) {
    // Each case sets both variables for its own iteration only.
    testing_util::ScopedEnv env(EnvChanges{{"USER", c.user}, {"USERNAME", c.username}});
    EXPECT_EQ(DefaultAgentName(), c.want) << c.user << "/" << c.username;
  }
}

RuntimeConfig minimal(const testing_util::TempDir& dir) {
  RuntimeConfig c;
  c.BaseURL = "https://cp.example";
  c.Token = "t";
  c.StateDir = dir.path();
  return c;
}

TEST(NormalizeTest, FillsDefaults) {
  testing_util::TempDir dir;
  RuntimeConfig c = minimal(dir);
  c.BaseURL = "  https://cp.example//  ";
  ASSERT_TRUE(normalize(c));
  EXPECT_EQ(c.BaseURL, "https://cp.example");
  EXPECT_EQ(c.StartMode, "manual");
  EXPECT_EQ(c.HeartbeatInterval, std::chrono::seconds(30));
  EXPECT_TRUE(c.RuntimeInstanceID.starts_with("runtime-"));
  // "runtime-" is 8 characters, followed by 32 more.
  EXPECT_EQ(c.RuntimeInstanceID.size(), 8u + 32u);
  EXPECT_TRUE(c.HardwareID.starts_with("sha256:"));
  // "sha256:" is 7 characters, followed by the 64 hex digits of a SHA-256.
  EXPECT_EQ(c.HardwareID.size(), 7u + 64u);
  EXPECT_TRUE(c.Client.has_value());
  ASSERT_TRUE(c.RootGrants.has_value());

  RuntimeConfig again = minimal(dir);
  ASSERT_TRUE(normalize(again));
  EXPECT_EQ(again.HardwareID, c.HardwareID);  // same machine, same identity
  EXPECT_NE(again.RuntimeInstanceID, c.RuntimeInstanceID);

  RuntimeConfig tiny = minimal(dir);
  // A set interval is kept however small; only the unset one above received the 30 s default.
  tiny.HeartbeatInterval = std::chrono::nanoseconds(1);
  ASSERT_TRUE(normalize(tiny));
  EXPECT_EQ(tiny.HeartbeatInterval, std::chrono::nanoseconds(1));
}

TEST(NormalizeTest, HardwareIDOverrideIsHashedUnlessPrefixed) {
  testing_util::TempDir dir;
  struct Case {
    std::string in, want;
  } cases[] = {
      {"abc", "sha256:" + platform::Sha256Hex("abc")},
      {"sha256:anything", "sha256:anything"},
      {"SHA256:x", "sha256:" + platform::Sha256Hex("SHA256:x")},
  };
  // The prefix test is case-sensitive, so "SHA256:x" is hashed like any other value.
  for (const auto& c : cases) {
    RuntimeConfig cfg = minimal(dir);
    cfg.HardwareID = c.in;
    ASSERT_TRUE(normalize(cfg));
    EXPECT_EQ(cfg.HardwareID, c.want);
  }
  testing_util::ScopedEnv env(EnvChanges{{"TARNOVAL_HARDWARE_ID", " sha256:x "}});
  // The environment value is trimmed and then hashed, even though it starts with "sha256:".
  EXPECT_EQ(HardwareFingerprint("host"), "sha256:" + platform::Sha256Hex("sha256:x"));
}

TEST(NormalizeTest, Failures) {
  testing_util::TempDir dir;
  RuntimeConfig slashes = minimal(dir);
  slashes.BaseURL = "///";
  // A base URL made only of slashes trims to empty and counts as missing.
  auto s = normalize(slashes);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "Tarnoval URL and authentication token are required");

  dir.Write("roots.json", "{not json");
  RuntimeConfig corrupt = minimal(dir);
  // With ReloadStoredRoots set, a roots.json that is not JSON fails normalize.
  corrupt.ReloadStoredRoots = true;
  EXPECT_FALSE(normalize(corrupt));
}

}  // namespace
}  // namespace agent
