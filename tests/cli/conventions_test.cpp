/*
 * Table tests for command-line helpers. envValue and envBool read one environment variable that
 * each case sets or clears through a scoped override. stringsFlag is driven through a FlagSet
 * parse. secureEndpoint is checked against a list of URLs: https to a host with at most a single
 * slash and an empty query or fragment is accepted, and so is http to the loopback addresses
 * listed. User info, a real path, a query or a fragment are refused.
 */
#include "cli/conventions.h"

#include <optional>
#include <sstream>

#include <gtest/gtest.h>

#include "testing/testing.h"

namespace cli {
namespace {

// One variable name is shared by every case, which sets or clears it before reading.
constexpr const char* kVar = "TARNOVAL_CONVENTIONS_TEST";

// Sets kVar while the object lives; nullptr unsets it.
testing_util::ScopedEnv withVar(const char* value) {
  // nullptr maps to an empty optional, so the variable is removed rather than set to an empty
  // string, and the tables can tell unset from empty.
  return testing_util::ScopedEnv(
      {{kVar, value ? std::optional<std::string>(value) : std::nullopt}});
}

// Unset, empty and white-space-only values give the fallback; otherwise outer white space is cut
// and inner spaces are kept.
TEST(EnvValueTest, TrimsAndFallsBack) {
  struct Case {
    const char* value;
    std::string want;
  } cases[] = {
      {nullptr, "fallback"},
      {"", "fallback"},
      {"   \t\n", "fallback"},
      {"\xc2\xa0", "fallback"},  // no-break space is white space too
      {"  https://x.test  ", "https://x.test"},
      {"a b", "a b"},
  };
  for (const auto& c : cases) {
    // env must outlive the EXPECT below, because the override ends when env is destroyed.
    auto env = withVar(c.value);
    EXPECT_EQ(envValue(kVar, "fallback"), c.want) << (c.value ? c.value : "(unset)");
  }
}

// Words are matched after trimming and without regard to case. Anything unrecognised, such as 2,
// enable, blank, t or y, returns the fallback, which the paired true and false fallbacks show.
TEST(EnvBoolTest, Words) {
  struct Case {
    const char* value;
    bool fallback;
    bool want;
  } cases[] = {
      {"YES", false, true},    {" On ", false, true},   {"1", false, true},
      {"true", false, true},   {"FALSE", true, false},  {"no", true, false},
      {"Off", true, false},    {"0", true, false},      {"2", true, true},
      {"2", false, false},     {"enable", true, true},  {"enable", false, false},
      {"   ", true, true},     {"   ", false, false},   {nullptr, true, true},
      {nullptr, false, false}, {"t", false, false},     {"y", false, false},
  };
  for (const auto& c : cases) {
    auto env = withVar(c.value);
    EXPECT_EQ(envBool(kVar, c.fallback), c.want)
        << (c.value ? c.value : "(unset)") << " fallback " << c.fallback;
  }
}

TEST(StringsFlagTest, KeepsEveryOccurrenceInOrder) {
  std::ostringstream out;
  platform::flags::FlagSet set("agent submit", &out);
  stringsFlag roots;
  set.Var(&roots, "root", "root_id=/absolute/path; repeatable");
  // Mixes double and single dashes and both the separate and the = spellings. A comma inside a
  // value does not split it, and the spaces around c are kept.
  ASSERT_TRUE(set.Parse({"--root", "a=/x,y", "-root=b=/z", "-root", " c "}));
  EXPECT_EQ(roots.values, (std::vector<std::string>{"a=/x,y", "b=/z", " c "}));
  // String joins the values with commas and no escaping, as the comma inside a=/x,y shows.
  EXPECT_EQ(roots.String(), "a=/x,y,b=/z, c ");
}

TEST(SecureEndpointTest, Table) {
  struct Case {
    const char* url;
    bool want;
  } cases[] = {
      {"https://tarnoval.example:8443", true},
      {"https://tarnoval.example:8443/", true},
      {"https://tarnoval.example", true},
      {"HTTPS://tarnoval.example:8443", true},
      {"hTTps://tarnoval.example/", true},
      {"https://tarnoval.example:8443/api", false},
      {"https://tarnoval.example//", false},
      {"https://user@tarnoval.example:8443", false},
      {"https://user:pw@tarnoval.example", false},
      {"https://@tarnoval.example", false},
      {"https://tarnoval.example:8443?x=1", false},
      {"https://tarnoval.example:8443#frag", false},
      {"https://tarnoval.example:8443/?", true},
      {"https://tarnoval.example:8443#", true},
      {"https://tarnoval.example?#", true},
      {"http://127.0.0.1", true},
      {"http://127.0.0.1:9000", true},
      {"http://127.1.2.3:1/", true},
      {"http://[::1]:9000", true},
      {"HTTP://[::1]", true},
      {"http://localhost:9000", false},
      {"http://10.0.0.5:9000", false},
      {"http://192.168.1.2", false},
      {"http://[::2]", false},
      {"http://127.0.0.1/api", false},
      {"http://127.0.0.1?q", false},
      {"ftp://127.0.0.1", false},
      {"https://", false},
      {"https:///", false},
      {"https:tarnoval.example", false},
      {"tarnoval.example", false},
      {"", false},
      {"https://tarnoval.example:port", false},
      {"https://tar noval.example", false},
  };
  // The scheme matches without regard to case, as the HTTPS, hTTps and HTTP rows show.
  for (const auto& c : cases) {
    EXPECT_EQ(secureEndpoint(c.url), c.want) << c.url;
  }
}

}  // namespace
}  // namespace cli
