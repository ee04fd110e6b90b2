/*
 * Tests address parsing and matching. ParseIP accepts only bare IPv4 and IPv6 literals, and an
 * IPv4 address equals its IPv4-mapped IPv6 form. IsLoopbackIP covers 127/8 and ::1 in any
 * spelling, and ParseCIDR containment compares prefix bits across both families.
 */
#include "platform/net/ip.h"

#include <gtest/gtest.h>

namespace platform::net {
namespace {

TEST(ParseIP, AcceptsLiteralsOnly) {
  for (const char* ok : {"127.0.0.1", "0.0.0.0", "255.255.255.255", "::1", "::", "1::",
                         "2001:db8::ff00:42:8329", "1:2:3:4:5:6:7:8", "::ffff:127.0.0.1",
                         "64:ff9b::192.0.2.33"}) {
    EXPECT_TRUE(ParseIP(ok)) << ok;
  }
  // Hostnames, leading zeros, trailing space, brackets, zones and bad group counts are all
  // refused.
  for (const char* bad : {"", "localhost", "127.0.0", "127.0.0.1.2", "256.0.0.1", "01.2.3.4",
                          "1.2.3.4 ", "[::1]", "fe80::1%en0", ":::", "1:2:3:4:5:6:7:8:9",
                          "1::2::3", "12345::", ":1", "1:", "1:2:3:4:5:6:7::8:9"}) {
    EXPECT_FALSE(ParseIP(bad)) << bad;
  }
  // An IPv4 address parses to the same value as its IPv4-mapped IPv6 form.
  EXPECT_EQ(ParseIP("1.2.3.4"), ParseIP("::ffff:1.2.3.4"));
}

TEST(IsLoopbackIP, CoversBothFamilies) {
  for (const char* yes : {"127.0.0.1", "127.255.0.9", "::1", "0:0:0:0:0:0:0:1", "::ffff:127.0.0.1"}) {
    EXPECT_TRUE(IsLoopbackIP(yes)) << yes;
  }
  for (const char* no : {"localhost", "128.0.0.1", "::2", "::", "10.0.0.1", "[::1]"}) {
    EXPECT_FALSE(IsLoopbackIP(no)) << no;
  }
}

TEST(ParseCIDR, ContainsByPrefix) {
  auto v4 = ParseCIDR("10.1.0.0/16");
  ASSERT_TRUE(v4);
  EXPECT_TRUE(v4->Contains(*ParseIP("10.1.255.3")));
  // A mapped address is matched against an IPv4 prefix.
  EXPECT_TRUE(v4->Contains(*ParseIP("::ffff:10.1.0.1")));
  EXPECT_FALSE(v4->Contains(*ParseIP("10.2.0.1")));
  auto v6 = ParseCIDR("2001:db8::/33");
  ASSERT_TRUE(v6);
  // /33 takes the top bit of the third group: 7fff has it clear, 8000 has it set.
  EXPECT_TRUE(v6->Contains(*ParseIP("2001:db8:7fff::1")));
  EXPECT_FALSE(v6->Contains(*ParseIP("2001:db8:8000::1")));
  EXPECT_FALSE(v6->Contains(*ParseIP("10.1.0.1")));
  EXPECT_TRUE(ParseCIDR("0.0.0.0/0")->Contains(*ParseIP("8.8.8.8")));
  // Cases: no prefix, a prefix too long for the family, an empty prefix, and non-numeric parts.
  for (const char* bad : {"10.0.0.0", "10.0.0.0/33", "::/129", "10.0.0.0/", "x/8", "10.0.0.0/a"}) {
    EXPECT_FALSE(ParseCIDR(bad)) << bad;
  }
}

}  // namespace
}  // namespace platform::net
