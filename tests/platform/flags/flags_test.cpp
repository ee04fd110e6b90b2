#include "platform/flags/flags.h"

#include <gtest/gtest.h>

#include <sstream>

namespace platform::flags {
namespace {

using namespace std::chrono_literals;

struct Parsed {
  Status status;
  std::string out;
};

TEST(ParseDurationTest, Table) {
  struct Case {
    const char* in;
    int64_t ns;
  } cases[] = {
      {"0", 0},
      {"-0", 0},
      {"+0", 0},
      {"0s", 0},
      {"5s", 5'000'000'000},
      {"300ms", 300'000'000},
      {"-1.5h", -5'400'000'000'000},
      {"2h45m", 9'900'000'000'000},
      {"1.5s", 1'500'000'000},
      {".5s", 500'000'000},
      {"1.s", 1'000'000'000},
      {"1us", 1000},
      {"1\u00b5s", 1000},
      {"1\u03bcs", 1000},
      {"3ns", 3},
      {"1h1m1s1ms1us1ns", 3'661'001'001'001},
      {"0.3333333333333333333h", 1'200'000'000'000},
      {"9223372036854775807ns", INT64_MAX},
      {"-9223372036854775808ns", INT64_MIN},
      {"9223372036.854775807s", INT64_MAX},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.in);
    ASSERT_TRUE(d) << c.in << ": " << d.error().message();
    EXPECT_EQ(d->count(), c.ns) << c.in;
  }
}

TEST(ParseDurationTest, Errors) {
  struct Case {
    const char* in;
    const char* message;
  } cases[] = {
      {"", "time: invalid duration \"\""},
      {"-", "time: invalid duration \"-\""},
      {"3", "time: missing unit in duration \"3\""},
      {"s", "time: invalid duration \"s\""},
      {".s", "time: invalid duration \".s\""},
      {"1d", "time: unknown unit \"d\" in duration \"1d\""},
      {"1.5x2s", "time: unknown unit \"x\" in duration \"1.5x2s\""},
      {"1s ", "time: unknown unit \"s \" in duration \"1s \""},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"9223372036854775807ns1ns", "time: invalid duration \"9223372036854775807ns1ns\""},
      {"3000000h", "time: invalid duration \"3000000h\""},
      {"1\xffs", "time: unknown unit \"\\xffs\" in duration \"1\\xffs\""},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.in);
    ASSERT_FALSE(d) << c.in;
    EXPECT_EQ(d.error().message(), c.message);
  }
}

TEST(FormatDurationTest, Table) {
  struct Case {
    int64_t ns;
    const char* out;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {1100, "1.1\u00b5s"},
      {2'200'000, "2.2ms"},
      {300'000'000, "300ms"},
      {1'500'000'000, "1.5s"},
      {10'000'000'000, "10s"},
      {90'000'000'000, "1m30s"},
      {3'600'000'000'000, "1h0m0s"},
      {4'000'000'000'000, "1h6m40s"},
      {-1'000'000'000, "-1s"},
      {-1, "-1ns"},
      {INT64_MAX, "2562047h47m16.854775807s"},
      {INT64_MIN, "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(Duration(c.ns)), c.out) << c.ns;
  }
}

// Runs args through a set with one option of each kind.
struct Fixture {
  std::ostringstream out;
  FlagSet set{"demo", &out};
  std::string s;
  bool b = false;
  int64_t n = 0;
  int small = 0;
  Duration d{};
  Fixture() {
    set.String(&s, "s", "", "a string");
    set.Bool(&b, "b", false, "a boolean");
    set.Int(&n, "n", 0, "a number");
    set.Int(&small, "small", 0, "a small number");
    set.DurationFlag(&d, "d", 0s, "a duration");
  }
};

TEST(FlagSetTest, BoolValues) {
  struct Case {
    const char* arg;
    bool want;
  } cases[] = {
      {"-b", true},        {"--b", true},        {"-b=1", true},     {"-b=t", true},
      {"-b=T", true},      {"-b=TRUE", true},    {"-b=true", true},  {"-b=True", true},
      {"-b=0", false},     {"-b=f", false},      {"-b=F", false},    {"-b=FALSE", false},
      {"-b=false", false}, {"--b=False", false},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.b = !c.want;
    ASSERT_TRUE(f.set.Parse({c.arg})) << c.arg;
    EXPECT_EQ(f.b, c.want) << c.arg;
  }
  for (const char* bad : {"yes", "tRUE", "", "2", "on"}) {
    Fixture f;
    auto st = f.set.Parse({std::string("-b=") + bad});
    ASSERT_FALSE(st) << bad;
    EXPECT_EQ(st.error().message(),
              "invalid boolean value \"" + std::string(bad) + "\" for -b: parse error");
  }
  // A boolean never takes the next argument as its value.
  Fixture f;
  ASSERT_TRUE(f.set.Parse({"-b", "false"}));
  EXPECT_TRUE(f.b);
  EXPECT_EQ(f.set.Args(), std::vector<std::string>{"false"});
}

TEST(FlagSetTest, IntValues) {
  struct Case {
    const char* in;
    int64_t want;
  } cases[] = {
      {"10", 10},
      {"-10", -10},
      {"+7", 7},
      {"0", 0},
      {"010", 8},
      {"0o17", 15},
      {"0O17", 15},
      {"0x1F", 31},
      {"0Xff", 255},
      {"0b101", 5},
      {"-0x10", -16},
      {"1_000", 1000},
      {"0x_1f", 31},
      {"0_7", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto st = f.set.Parse({"-n", c.in});
    ASSERT_TRUE(st) << c.in << ": " << st.error().message();
    EXPECT_EQ(f.n, c.want) << c.in;
  }
  struct Bad {
    const char* in;
    const char* why;
  } bad[] = {
      {"", "parse error"},        {"abc", "parse error"},    {"1.5", "parse error"},
      {"08", "parse error"},      {"0x", "parse error"},     {"0b2", "parse error"},
      {"_1", "parse error"},      {"1__0", "parse error"},   {"1_", "parse error"},
      {"0x1_", "parse error"},    {"+-1", "parse error"},    {" 1", "parse error"},
      {"9223372036854775808", "value out of range"},
      {"-9223372036854775809", "value out of range"},
      {"99999999999999999999x", "value out of range"},
  };
  for (const auto& c : bad) {
    Fixture f;
    auto st = f.set.Parse({"-n=" + std::string(c.in)});
    ASSERT_FALSE(st) << c.in;
    EXPECT_EQ(st.error().message(),
              "invalid value \"" + std::string(c.in) + "\" for flag -n: " + c.why);
  }
  Fixture f;
  auto st = f.set.Parse({"-small=2147483648"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "invalid value \"2147483648\" for flag -small: value out of range");
  ASSERT_TRUE(f.set.Parse({"-small=-2147483648"}));
  EXPECT_EQ(f.small, INT32_MIN);
}

TEST(FlagSetTest, ValueForms) {
  Fixture f;
  ASSERT_TRUE(f.set.Parse({"-s", "x", "--n=5", "--d", "1m30s", "-s=a=b"}));
  EXPECT_EQ(f.s, "a=b");
  EXPECT_EQ(f.n, 5);
  EXPECT_EQ(f.d, 90s);
  EXPECT_TRUE(f.set.Args().empty());

  Fixture g;  // a string value may itself start with a dash or be empty
  ASSERT_TRUE(g.set.Parse({"-s", "-b"}));
  EXPECT_EQ(g.s, "-b");
  EXPECT_FALSE(g.b);
  ASSERT_TRUE(g.set.Parse({"-s="}));
  EXPECT_EQ(g.s, "");

  Fixture h;
  auto st = h.set.Parse({"-d", "10"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "invalid value \"10\" for flag -d: parse error");
}

TEST(FlagSetTest, StopRules) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> rest;
  } cases[] = {
      {{}, {}},
      {{"-b", "word", "-n", "3"}, {"word", "-n", "3"}},
      {{"-b", "--", "-n", "3"}, {"-n", "3"}},
      {{"--", "--"}, {"--"}},
      {{"-", "-b"}, {"-", "-b"}},
      {{"-s", "--", "x"}, {"x"}},  // "--" as a value is just a value
      {{"plain"}, {"plain"}},
  };
  for (const auto& c : cases) {
    Fixture f;
    ASSERT_TRUE(f.set.Parse(c.args));
    EXPECT_EQ(f.set.Args(), c.rest);
    EXPECT_EQ(f.out.str(), "");
  }
}

TEST(FlagSetTest, HelpPrintsUsage) {
  for (const char* arg : {"-h", "-help", "--h", "--help", "-help=x"}) {
    Fixture f;
    auto st = f.set.Parse({arg, "-b"});
    ASSERT_FALSE(st) << arg;
    EXPECT_EQ(st.error().message(), "flag: help requested");
    EXPECT_TRUE(f.out.str().starts_with("Usage of demo:\n")) << f.out.str();
    EXPECT_FALSE(f.b);
  }
  // A command that defines -h itself gets it as an option.
  std::ostringstream out;
  FlagSet set("x", &out);
  bool h = false;
  set.Bool(&h, "h", false, "host mode");
  ASSERT_TRUE(set.Parse({"-h"}));
  EXPECT_TRUE(h);
}

TEST(FlagSetTest, ErrorsPrintLineThenUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-B"}, "flag provided but not defined: -B"},
      {{"-s"}, "flag needs an argument: -s"},
      {{"-b", "--n"}, "flag needs an argument: -n"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-n", "abc"}, "invalid value \"abc\" for flag -n: parse error"},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto st = f.set.Parse(c.args);
    ASSERT_FALSE(st) << c.line;
    EXPECT_EQ(st.error().message(), c.line);
    EXPECT_TRUE(f.out.str().starts_with(c.line + "\nUsage of demo:\n")) << f.out.str();
  }
}

class ListValue : public FlagValue {
 public:
  Status Set(const std::string& text) override {
    if (text == "bad") return Fail("no bad values");
    items.push_back(text);
    return {};
  }
  std::string String() const override {
    std::string out;
    for (const auto& i : items) out += (out.empty() ? "" : ",") + i;
    return out;
  }
  std::vector<std::string> items;
};

TEST(FlagSetTest, CustomValue) {
  std::ostringstream out;
  FlagSet set("demo", &out);
  ListValue list;
  set.Var(&list, "item", "an item");
  ASSERT_TRUE(set.Parse({"-item", "a,b", "--item=c", "-item", ""}));
  EXPECT_EQ(list.items, (std::vector<std::string>{"a,b", "c", ""}));
  auto st = set.Parse({"-item", "bad"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "invalid value \"bad\" for flag -item: no bad values");
}

TEST(FlagSetTest, UsageText) {
  std::ostringstream out;
  FlagSet set("agent roots add", &out);
  std::string url, empty;
  bool v = false, yes = false;
  int64_t n = 0, zero = 0;
  Duration d{}, dz{};
  ListValue list, filled;
  filled.items = {"a", "b"};
  set.String(&url, "url", "https://x \"q\"", "service `origin`");
  set.String(&empty, "empty", "", "nothing\nsecond line");
  set.Bool(&v, "v", false, "verbose");
  set.Bool(&yes, "yes", true, "assume yes");
  set.Int(&n, "n", 10, "count");
  set.Int(&zero, "zero", 0, "zero count");
  set.DurationFlag(&d, "interval", 90s, "poll interval");
  set.DurationFlag(&dz, "timeout", 0s, "time-out");
  set.Var(&list, "root", "root_id=/path; repeatable");
  set.Var(&filled, "tag", "tags");
  set.PrintUsage();
  EXPECT_EQ(out.str(),
            "Usage of agent roots add:\n"
            "  -empty string\n"
            "    \tnothing\n"
            "    \tsecond line\n"
            "  -interval duration\n"
            "    \tpoll interval (default 1m30s)\n"
            "  -n int\n"
            "    \tcount (default 10)\n"
            "  -root value\n"
            "    \troot_id=/path; repeatable\n"
            "  -tag value\n"
            "    \ttags (default a,b)\n"
            "  -timeout duration\n"
            "    \ttime-out\n"
            "  -url origin\n"
            "    \tservice origin (default \"https://x \\\"q\\\"\")\n"
            "  -v\tverbose\n"
            "  -yes\n"
            "    \tassume yes (default true)\n"
            "  -zero int\n"
            "    \tzero count\n");
}

}  // namespace
}  // namespace platform::flags
