// Command dispatch through the built program.
#include <regex>

#include <gtest/gtest.h>

#include "testing/testing.h"

namespace cli {
namespace {

// This single line is printed for every command word that does not match.
const std::string kUsageLine =
    "tarnoval-edge: usage: tarnoval-edge <version|agent run|agent status|agent stop|agent "
    "roots add|list|remove|agent submit|relay serve|relay gateway|proof serve|proof "
    "verify|saas verify|probe>\n";

TEST(DispatchTest, UsageErrors) {
  // The cases cover no words, incomplete commands, unknown verbs, wrong capitalisation (matching
  // is case-sensitive) and "--help". All must give the usage line, status 1 and empty stdout.
  std::vector<std::vector<std::string>> cases = {
      {},
      {"agent"},
      {"agent", "roots"},
      {"agent", "roots", "purge"},
      {"relay", "foo"},
      {"Version"},
      {"agent", "Run"},
      {"proof"},
      {"saas", "serve"},
      {"--help"},
  };
  for (const auto& args : cases) {
    auto r = testing_util::RunProgram(args);
    std::string joined;
    // Joins the words so a failing case can be identified in the message.
    for (const auto& a : args) joined += a + " ";
    EXPECT_EQ(r.status, 1) << joined;
    EXPECT_EQ(r.err, kUsageLine) << joined;
    EXPECT_EQ(r.out, "") << joined;
  }
}

TEST(DispatchTest, VersionIgnoresFurtherWords) {
  for (auto args : {std::vector<std::string>{"version"},
                    std::vector<std::string>{"version", "foo", "bar"}}) {
    auto r = testing_util::RunProgram(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // The version line is the program name and exactly 40 lowercase hex digits, and extra words do
    // not change it.
    EXPECT_TRUE(std::regex_match(r.out, std::regex("tarnoval-edge [0-9a-f]{40}\n"))) << r.out;
  }
}

}  // namespace
}  // namespace cli
