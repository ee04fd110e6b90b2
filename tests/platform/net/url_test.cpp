#include "platform/net/url.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace platform::net {
namespace {

// scheme|user_info (with '@' when present)|host|port|path|raw_query|force_query|fragment|opaque
std::string Describe(const URL& u) {
  return u.scheme + "|" + u.user_info + (u.has_user_info ? "@" : "") + "|" + u.host + "|" + u.port +
         "|" + u.path + "|" + u.raw_query + "|" + (u.force_query ? "1" : "0") + "|" + u.fragment +
         "|" + u.opaque;
}

TEST(ParseURL, ReadsEachPart) {
  const std::pair<std::string, std::string> cases[] = {
      {"HTTPS://Example.com:8443/a%20b?x=1&y#frag", "https||Example.com|8443|/a b|x=1&y|0|frag|"},
      {"http://user:pa%40ss@host/", "http|user:pa%40ss@|host||/||0||"},
      {"http://@host/", "http|@|host||/||0||"},
      {"http://u@h@x/", "http|u@h@|x||/||0||"},
      {"http://[::1]:8080/x", "http||::1|8080|/x||0||"},
      {"http://[fe80::1%25en0]/", "http||fe80::1%en0||/||0||"},
      {"http://host?", "http||host||||1||"},
      {"http://h/p??", "http||h||/p|?|0||"},
      {"http://h#", "http||h||||0||"},
      {"http://h:/", "http||h||/||0||"},
      {"http:///path", "http||||/path||0||"},
      {"//host/p", "||host||/p||0||"},
      {"/v1/upload-parts/abc?q", "||||/v1/upload-parts/abc|q|0||"},
      {"mailto:joe@example.com", "mailto||||||0||joe@example.com"},
      {"", "||||||0||"},
      {"http://h/a#x%20y", "http||h||/a||0|x y|"},
  };
  for (const auto& [input, want] : cases) {
    SCOPED_TRACE(input);
    auto url = ParseURL(input);
    ASSERT_TRUE(url) << url.error().message();
    EXPECT_EQ(Describe(*url), want);
  }
}

TEST(ParseURL, FailuresQuoteTheURLAndNameTheFault) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://h:port/", R"(parse "http://h:port/": invalid port ":port" after host)"},
      {"http://[::1/", R"(parse "http://[::1/": missing ']' in host)"},
      {"http://[::1]x/", R"(parse "http://[::1]x/": invalid port "x" after host)"},
      {"http://a b/", R"(parse "http://a b/": invalid character " " in host name)"},
      {"http://%41/", R"(parse "http://%41/": invalid URL escape "%41")"},
      {"http://h/%zz", R"(parse "http://h/%zz": invalid URL escape "%zz")"},
      {"http://h/%4", R"(parse "http://h/%4": invalid URL escape "%4")"},
      {"http://h#a%zz", R"(parse "http://h#a%zz": invalid URL escape "%zz")"},
      {"://x", R"(parse "://x": missing protocol scheme)"},
      {"1a:b", R"(parse "1a:b": first path segment in URL cannot contain colon)"},
      {"http://us er@h/", R"(parse "http://us er@h/": invalid userinfo)"},
      {"http://h/\n", R"(parse "http://h/\n": invalid control character in URL)"},
  };
  for (const auto& [input, message] : cases) {
    SCOPED_TRACE(input);
    auto url = ParseURL(input);
    ASSERT_FALSE(url);
    EXPECT_EQ(url.error().message(), message);
    EXPECT_TRUE(url.error().Is(ErrorKind::kInvalid));
  }
}

TEST(ParseURL, HostPortBracketsIPv6) {
  EXPECT_EQ(ParseURL("http://[::1]:8080/")->HostPort(), "[::1]:8080");
  EXPECT_EQ(ParseURL("http://[::1]/")->HostPort(), "[::1]");
  EXPECT_EQ(ParseURL("http://example.com:80/")->HostPort(), "example.com:80");
  EXPECT_EQ(ParseURL("http://example.com/")->HostPort(), "example.com");
}

TEST(EscapePathSegment, NeverMoreThanOneSegment) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"job-1_a.b~", "job-1_a.b~"},
      {"a/b?c#d", "a%2Fb%3Fc%23d"},
      {"..", "%2E%2E"},
      {".", "%2E"},
      {"...", "..."},
      {"x y%", "x%20y%25"},
      {"\xC3\xA9", "%C3%A9"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(EscapePathSegment(in), want) << in;
}

}  // namespace
}  // namespace platform::net
