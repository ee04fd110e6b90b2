#include "platform/net/proxy.h"

#include <optional>

#include <gtest/gtest.h>

#include "testing/basics.h"

namespace platform::net {
namespace {

struct ProxyCase {
  std::string http_proxy, https_proxy, no_proxy;
  std::string url;
  std::string want;  // proxy URL, or "" for a direct connection
};

std::string Chosen(const ProxyConfig& config, const std::string& url) {
  auto proxy = ProxyForURL(config, url);
  return proxy ? ProxyURLString(*proxy) : "";
}

TEST(ProxyForURL, FollowsTheEnvironmentRules) {
  const std::string p = "http://proxy:3128";
  const ProxyCase cases[] = {
      // Scheme picks the variable.
      {p, "", "", "http://example.com/", p},
      {p, "", "", "https://example.com/", ""},
      {"", p, "", "https://example.com/", p},
      {"", p, "", "http://example.com/", ""},
      {p, p, "", "ftp://example.com/", ""},
      // Proxy values: no scheme means http, ports default by scheme.
      {"proxy:3128", "", "", "http://example.com/", p},
      {"127.0.0.1:3128", "", "", "http://example.com/", "http://127.0.0.1:3128"},
      {"http://proxy", "", "", "http://example.com/", "http://proxy:80"},
      {"", "https://secure", "", "https://example.com/", "https://secure:443"},
      {"socks5://s", "", "", "http://example.com/", "socks5h://s:1080"},
      {"http://u:p%40ss@proxy:1", "", "", "http://example.com/", "http://u:p%40ss@proxy:1"},
      {"%zz", "", "", "http://example.com/", ""},  // unparsable even with http://
      {"http://[bad", "", "", "http://example.com/", "http://http:80"},  // with http:// in front, "http:" reads as the host
      // Loopback and localhost are never proxied.
      {p, p, "", "http://localhost:8080/", ""},
      {p, p, "", "https://LocalHost/", ""},
      {p, p, "", "http://127.0.0.1:9/", ""},
      {p, p, "", "http://127.9.9.9/", ""},
      {p, p, "", "https://[::1]:8443/", ""},
      {p, p, "", "http://[::ffff:127.0.0.1]/", ""},
      {p, p, "", "http://localhost.example/", p},
      {p, p, "", "http://128.0.0.1/", p},
      // NO_PROXY forms.
      {p, p, "*", "https://example.com/", ""},
      {p, p, "other.org, *", "http://example.com/", ""},
      {p, p, "example.com", "http://example.com/", ""},
      {p, p, "example.com", "http://a.b.example.com/", ""},
      {p, p, "example.com", "http://notexample.com/", p},
      {p, p, " Example.COM ,other.org", "http://EXAMPLE.com/", ""},
      {p, p, ".example.com", "http://example.com/", p},
      {p, p, ".example.com", "http://a.example.com/", ""},
      {p, p, "*.example.com", "http://example.com/", p},
      {p, p, "*.example.com", "http://a.example.com/", ""},
      {p, p, "example.com:8080", "http://example.com:8080/", ""},
      {p, p, "example.com:8080", "http://example.com/", p},
      {p, p, "example.com:443", "https://www.example.com/", ""},
      {p, p, "10.0.0.0/8", "http://10.1.2.3/", ""},
      {p, p, "10.0.0.0/8", "http://11.0.0.1/", p},
      {p, p, "192.168.1.5", "http://192.168.1.5:9/", ""},
      {p, p, "192.168.1.5:443", "https://192.168.1.5/", ""},
      {p, p, "192.168.1.5:443", "http://192.168.1.5/", p},
      {p, p, "2001:db8::1", "http://[2001:db8::1]/", ""},
      {p, p, "[2001:db8::1]:8443", "https://[2001:db8::1]:8443/", ""},
      {p, p, "[2001:db8::1]:8443", "https://[2001:db8::1]/", p},
      {p, p, "2001:db8::/32", "http://[2001:db8::5]/", ""},
      {p, p, "2001:db8::/32", "http://[2001:db9::5]/", p},
      {p, p, ",,:80,", "http://example.com/", p},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.http_proxy + " | " + c.https_proxy + " | " + c.no_proxy + " | " + c.url);
    ProxyConfig config;
    config.env = {c.http_proxy, c.https_proxy, c.no_proxy};
    EXPECT_EQ(Chosen(config, c.url), c.want);
  }
}

TEST(ProxyForURL, NoneModeNeverProxies) {
  ProxyConfig config{ProxyMode::kNone, {"http://proxy:1", "http://proxy:2", ""}};
  EXPECT_EQ(Chosen(config, "http://example.com/"), "");
  EXPECT_EQ(Chosen(config, "https://example.com/"), "");
  EXPECT_FALSE(ProxyForURL(config, "not a url\n"));
}

}  // namespace
}  // namespace platform::net
