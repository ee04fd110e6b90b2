// IP address literals and CIDR blocks, read strictly: dotted IPv4 without
// leading zeros, IPv6 without brackets or zone; no name resolution.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace platform::net {

// An address in 16-byte form; IPv4 addresses are held IPv4-mapped
// (::ffff:a.b.c.d) so that 1.2.3.4 and ::ffff:1.2.3.4 compare equal.
struct IPAddress {
  std::array<uint8_t, 16> bytes{};
  bool operator==(const IPAddress&) const = default;
  bool IsIPv4() const;  // IPv4 or IPv4-mapped
  bool IsLoopback() const;  // 127.0.0.0/8 or ::1
};

// Dotted IPv4 (no leading zeros) or IPv6 text without brackets or zone.
std::optional<IPAddress> ParseIP(std::string_view text);

// True when text is an IP literal in the loopback range.
bool IsLoopbackIP(std::string_view text);

struct IPNetwork {
  IPAddress ip;
  int prefix_bits = 0;  // counted in the family's own width (32 or 128)
  bool ipv4 = false;
  bool Contains(const IPAddress& addr) const;
};

// "10.0.0.0/8", "fd00::/8".
std::optional<IPNetwork> ParseCIDR(std::string_view text);

}  // namespace platform::net
