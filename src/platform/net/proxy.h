// Proxy selection from HTTP_PROXY, HTTPS_PROXY and NO_PROXY, by the rules
// under ProxyForURL. A plain function of a snapshot of the environment, so
// that it answers the same question for the HTTP client and for callers that
// only need to know whether a URL would be proxied.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/net/url.h"

namespace platform::net {

struct ProxyEnvironment {
  std::string http_proxy;   // for http URLs
  std::string https_proxy;  // for https URLs
  std::string no_proxy;     // comma-separated exclusions

  // HTTP_PROXY or else http_proxy, and so on: the upper-case name wins when
  // it is set and not empty. Reads the process environment now.
  static ProxyEnvironment FromProcess();
};

enum class ProxyMode {
  kEnvironment,  // choose per request from the snapshot
  kNone,         // never use a proxy
};

struct ProxyConfig {
  ProxyMode mode = ProxyMode::kEnvironment;
  ProxyEnvironment env;
};

// The proxy a request to url would go through, or nullopt for a direct
// connection (always with ProxyMode::kNone). Only http and https URLs are
// ever proxied. Never proxied: the host "localhost" (any letter case) and loopback IP literals; hosts that
// NO_PROXY lists: "*" (everything), an IP literal, a CIDR block, a domain
// ("example.com" matches it and its subdomains; ".example.com" and
// "*.example.com" only its subdomains), each optionally with ":port", which
// then must equal the URL's port (default 80/443). A proxy value without a
// scheme is read as http://; one that cannot be parsed counts as unset.
// The returned URL always carries a port (80, 443 or 1080 by scheme when the
// value had none).
std::optional<URL> ProxyForURL(const ProxyConfig& config, const URL& url);

// The same for URL text; nullopt also when the text does not parse.
std::optional<URL> ProxyForURL(const ProxyConfig& config, std::string_view url);

// The proxy URL as text for a transport: scheme://[userinfo@]host:port, with
// socks5 written socks5h, so that the proxy resolves host names.
std::string ProxyURLString(const URL& proxy);

}  // namespace platform::net
