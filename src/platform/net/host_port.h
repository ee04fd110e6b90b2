// Network addresses written as "host:port"; an IPv6 host is written in
// brackets ("[::1]:80") and an empty host (":80") means every interface.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "platform/base/error.h"

namespace platform::net {

struct HostPort {
  std::string host;  // without brackets; empty for ":port"
  std::string port;
};

// Splits "host:port", "[ipv6]:port" or ":port". Errors read like
// "address 127.0.0.1: missing port in address" (kInvalid).
Result<HostPort> SplitHostPort(std::string_view hostport);
// "host:port", with brackets around a host that holds a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace platform::net
