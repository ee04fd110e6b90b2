/*
 * Splits and joins "host:port" text. SplitHostPort takes the last colon as the port separator,
 * then checks where brackets stand, so a host holding colons must be bracketed and its port must
 * follow the closing bracket directly. JoinHostPort adds the brackets for any host with a colon,
 * so host "::1" and port "80" give "[::1]:80", which splits back to "::1" and "80".
 */
#include "platform/net/host_port.h"

namespace platform::net {
namespace {

Error AddrError(std::string_view addr, std::string_view why) {
  return Error("address " + std::string(addr) + ": " + std::string(why), ErrorKind::kInvalid);
}

}  // namespace

Result<HostPort> SplitHostPort(std::string_view hostport) {
  size_t i = hostport.rfind(':');
  // Empty text has no colon and fails here, before front() is read.
  if (i == std::string_view::npos) return Fail(AddrError(hostport, "missing port in address"));
  HostPort out;
  size_t j = 0, k = 0;
  if (hostport.front() == '[') {
    size_t end = hostport.find(']');
    if (end == std::string_view::npos) return Fail(AddrError(hostport, "missing ']' in address"));
    if (end + 1 == hostport.size()) return Fail(AddrError(hostport, "missing port in address"));
    // With "[::1]:80:90" the last colon is not right after ']', and a colon stands there, so it is
    // "too many colons"; with "[::1]x:80" it is "missing port".
    if (end + 1 != i) {
      if (hostport[end + 1] == ':') return Fail(AddrError(hostport, "too many colons in address"));
      return Fail(AddrError(hostport, "missing port in address"));
    }
    out.host = std::string(hostport.substr(1, end - 1));
    j = 1;
    k = end + 1;
  } else {
    out.host = std::string(hostport.substr(0, i));
    // An unbracketed "::1:80" leaves the host "::1", which still holds a colon.
    if (out.host.find(':') != std::string::npos) {
      return Fail(AddrError(hostport, "too many colons in address"));
    }
  }
  // j and k step past the one allowed bracket pair, so any second '[' or any ']' after the closing
  // one fails; unbracketed text may hold no brackets at all.
  if (hostport.substr(j).find('[') != std::string_view::npos) {
    return Fail(AddrError(hostport, "unexpected '[' in address"));
  }
  if (hostport.substr(k).find(']') != std::string_view::npos) {
    return Fail(AddrError(hostport, "unexpected ']' in address"));
  }
  // The port is not checked for digits and may be empty ("host:" gives port "").
  out.port = std::string(hostport.substr(i + 1));
  return out;
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) {
    return "[" + std::string(host) + "]:" + std::string(port);
  }
  return std::string(host) + ":" + std::string(port);
}

}  // namespace platform::net
