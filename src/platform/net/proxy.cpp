/*
 * Decides whether a URL goes through a proxy. ProxyForURL picks the environment value by the URL's
 * scheme, ParseProxy turns it into a URL with a port, and the NO_PROXY list is parsed on each call
 * into NoProxyRules, which UseProxy matches against the URL's host and port. No state is kept
 * between calls, and FromProcess is the only code here that reads the environment.
 */
#include "platform/net/proxy.h"

#include <vector>

#include "platform/net/host_port.h"
#include "platform/net/ip.h"
#include "platform/os/env.h"
#include "platform/base/strings.h"

namespace platform::net {
namespace {

std::string GetenvAny(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    auto v = os::Getenv(name);
    // An empty value counts as unset, so an empty HTTP_PROXY falls back to http_proxy.
    if (v && !v->empty()) return *v;
  }
  return "";
}

std::string DefaultPort(std::string_view scheme) {
  if (scheme == "http") return "80";
  if (scheme == "https") return "443";
  if (scheme == "socks5") return "1080";
  return "";
}

// A proxy value; one without a usable scheme is retried with http://.
std::optional<URL> ParseProxy(std::string_view value) {
  if (value.empty()) return std::nullopt;
  auto url = ParseURL(value);
  if (!url || (url->scheme != "http" && url->scheme != "https" && url->scheme != "socks5")) {
    auto with_scheme = ParseURL("http://" + std::string(value));
    if (with_scheme) url = std::move(with_scheme);
  }
  if (!url) return std::nullopt;
  // For a scheme other than http, https or socks5 the port stays empty.
  if (url->port.empty()) url->port = DefaultPort(url->scheme);
  return *url;
}

struct NoProxyRules {
  bool all = false;
  struct IPRule {
    IPAddress ip;
    std::string port;
  };
  struct DomainRule {
    std::string suffix;  // with leading '.'
    std::string port;
    bool match_host;  // the bare domain matches too
  };
  std::vector<IPNetwork> networks;
  std::vector<IPRule> ips;
  std::vector<DomainRule> domains;
};

// Each entry is trimmed and lowered, then tried in turn as "*", a CIDR block, host:port, an IP
// literal and finally a domain. "*" returns at once, so entries after it are not parsed.
NoProxyRules ParseNoProxy(std::string_view list) {
  NoProxyRules rules;
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string entry = ToLowerASCII(TrimSpace(list.substr(0, comma)));
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") {
      rules.all = true;
      return rules;
    }
    if (auto net = ParseCIDR(entry)) {
      rules.networks.push_back(*net);
      continue;
    }
    std::string host = entry;
    std::string port;
    // A bare IPv6 entry such as "::1" fails to split ("too many colons"), so the whole entry stays
    // the host and is then read as an IP.
    if (auto split = SplitHostPort(entry)) {
      if (split->host.empty()) continue;  // ":80" names no host
      host = split->host;
      port = split->port;
    }
    if (auto ip = ParseIP(host)) {
      rules.ips.push_back({*ip, port});
      continue;
    }
    if (host.empty()) continue;
    // "*.example.com" and ".example.com" both become ".example.com" and match only subdomains;
    // "example.com" is stored the same way but with match_host, so the bare name matches as well.
    if (host.starts_with("*.")) host.erase(0, 1);
    bool match_host = host[0] != '.';
    if (match_host) host.insert(0, ".");
    rules.domains.push_back({host, port, match_host});
  }
  return rules;
}

bool UseProxy(const NoProxyRules& rules, const std::string& host, const std::string& port) {
  // localhost and loopback literals are decided before any rule, so they are direct even with an
  // empty NO_PROXY.
  if (EqualFoldASCII(host, "localhost")) return false;
  auto ip = ParseIP(host);
  if (ip && ip->IsLoopback()) return false;
  if (rules.all) return false;
  std::string name = ToLowerASCII(TrimSpace(host));
  // IP rules are tried only for hosts that are IP literals; domain rules below are tried for every
  // host.
  if (ip) {
    for (const auto& net : rules.networks) {
      if (net.Contains(*ip)) return false;
    }
    for (const auto& rule : rules.ips) {
      if (rule.ip == *ip && (rule.port.empty() || rule.port == port)) return false;
    }
  }
  for (const auto& rule : rules.domains) {
    // For ".example.com" with match_host, "api.example.com" matches by suffix and "example.com" by
    // equality, while "badexample.com" matches neither.
    bool match = name.ends_with(rule.suffix) ||
                 (rule.match_host && std::string_view(rule.suffix).substr(1) == name);
    if (match && (rule.port.empty() || rule.port == port)) return false;
  }
  return true;
}

}  // namespace

ProxyEnvironment ProxyEnvironment::FromProcess() {
  return ProxyEnvironment{
      .http_proxy = GetenvAny("HTTP_PROXY", "http_proxy"),
      .https_proxy = GetenvAny("HTTPS_PROXY", "https_proxy"),
      .no_proxy = GetenvAny("NO_PROXY", "no_proxy"),
  };
}

std::optional<URL> ProxyForURL(const ProxyConfig& config, const URL& url) {
  if (config.mode == ProxyMode::kNone) return std::nullopt;
  std::optional<URL> proxy;
  if (url.scheme == "https") {
    proxy = ParseProxy(config.env.https_proxy);
  } else if (url.scheme == "http") {
    proxy = ParseProxy(config.env.http_proxy);
  }
  if (!proxy) return std::nullopt;
  std::string port = url.port.empty() ? DefaultPort(url.scheme) : url.port;
  if (!UseProxy(ParseNoProxy(config.env.no_proxy), url.host, port)) return std::nullopt;
  return proxy;
}

std::optional<URL> ProxyForURL(const ProxyConfig& config, std::string_view url) {
  auto parsed = ParseURL(url);
  if (!parsed) return std::nullopt;
  return ProxyForURL(config, *parsed);
}

std::string ProxyURLString(const URL& proxy) {
  // The user info goes out as it was written, without decoding.
  std::string out = proxy.scheme == "socks5" ? "socks5h" : proxy.scheme;
  out += "://";
  if (proxy.has_user_info) out += proxy.user_info + "@";
  out += proxy.HostPort();
  return out;
}

}  // namespace platform::net
