/*
 * Parses IP literals into 16-byte form. Text without a colon goes through ParseIPv4 and lands
 * after the 12-byte IPv4-mapped prefix; text with a colon goes through ParseIPv6, which calls
 * ParseIPv4 for a dotted tail. IsIPv4, IsLoopback and IPNetwork::Contains all read that shared
 * layout, and ParseCIDR pairs a parsed address with a prefix length counted in its family's width.
 */
#include "platform/net/ip.h"

#include <vector>

#include "platform/base/strings.h"

namespace platform::net {
namespace {

// An address is IPv4 exactly when its first 12 bytes equal these.
constexpr std::array<uint8_t, 12> kV4Prefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

std::optional<std::array<uint8_t, 4>> ParseIPv4(std::string_view s) {
  std::array<uint8_t, 4> out{};
  size_t i = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (i >= s.size() || s[i] != '.') return std::nullopt;
      ++i;
    }
    size_t start = i;
    int value = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      value = value * 10 + (s[i] - '0');
      // Checked per digit, so "256" fails as soon as its last digit is added.
      if (value > 255) return std::nullopt;
      ++i;
    }
    size_t digits = i - start;
    if (digits == 0 || digits > 3 || (digits > 1 && s[start] == '0')) return std::nullopt;
    out[part] = static_cast<uint8_t>(value);
  }
  if (i != s.size()) return std::nullopt;
  return out;
}

std::optional<std::array<uint8_t, 16>> ParseIPv6(std::string_view s) {
  std::array<uint8_t, 16> out{};
  // ellipsis is the byte offset where "::" stood, -1 when there is none; n counts bytes filled.
  int ellipsis = -1;
  size_t n = 0;  // bytes written
  size_t i = 0;
  // A leading "::" is taken before the loop, which expects a group first; "::" alone is all zeros.
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    i = 2;
    if (i == s.size()) return out;
  }
  while (n < 16) {
    // A hexadecimal group, or an embedded IPv4 tail.
    size_t start = i;
    int value = 0;
    // Up to five digits are read so that a fifth one is seen and rejected below instead of
    // starting a new group.
    while (i < s.size() && HexDigitValue(s[i]) >= 0 && i - start < 5) {
      value = value * 16 + HexDigitValue(s[i]);
      ++i;
    }
    size_t digits = i - start;
    if (digits == 0 || digits > 4) return std::nullopt;
    if (i < s.size() && s[i] == '.') {
      if (ellipsis < 0 && n != 12) return std::nullopt;
      if (n + 4 > 16) return std::nullopt;
      auto v4 = ParseIPv4(s.substr(start));
      if (!v4) return std::nullopt;
      for (int k = 0; k < 4; ++k) out[n++] = (*v4)[k];
      i = s.size();
      break;
    }
    out[n++] = static_cast<uint8_t>(value >> 8);
    out[n++] = static_cast<uint8_t>(value);
    if (i == s.size()) break;
    // A group must be followed by ':' that is not the last character, so "1:2:" fails.
    if (s[i] != ':' || i + 1 == s.size()) return std::nullopt;
    ++i;
    // A second colon makes "::"; a second "::" in one address fails.
    if (s[i] == ':') {
      if (ellipsis >= 0) return std::nullopt;
      ellipsis = static_cast<int>(n);
      ++i;
      if (i == s.size()) break;
    }
  }
  if (i != s.size()) return std::nullopt;
  // Moves the bytes after the ellipsis to the end and zeroes the gap. For "1::2": n=4, ellipsis=2,
  // shift=12; bytes 3 and 2 go to 15 and 14, bytes 2-13 become zero.
  if (n < 16) {
    if (ellipsis < 0) return std::nullopt;
    size_t shift = 16 - n;
    for (int k = static_cast<int>(n) - 1; k >= ellipsis; --k) out[k + shift] = out[k];
    for (size_t k = ellipsis; k < ellipsis + shift; ++k) out[k] = 0;
  } else if (ellipsis >= 0) {
    return std::nullopt;  // "::" must stand for at least one group
  }
  return out;
}

}  // namespace

bool IPAddress::IsIPv4() const {
  return std::equal(kV4Prefix.begin(), kV4Prefix.end(), bytes.begin());
}

bool IPAddress::IsLoopback() const {
  if (IsIPv4()) return bytes[12] == 127;
  for (int i = 0; i < 15; ++i) {
    if (bytes[i] != 0) return false;
  }
  return bytes[15] == 1;
}

std::optional<IPAddress> ParseIP(std::string_view text) {
  IPAddress ip;
  if (text.find(':') == std::string_view::npos) {
    auto v4 = ParseIPv4(text);
    if (!v4) return std::nullopt;
    std::copy(kV4Prefix.begin(), kV4Prefix.end(), ip.bytes.begin());
    std::copy(v4->begin(), v4->end(), ip.bytes.begin() + 12);
    return ip;
  }
  auto v6 = ParseIPv6(text);
  if (!v6) return std::nullopt;
  ip.bytes = *v6;
  return ip;
}

bool IsLoopbackIP(std::string_view text) {
  auto ip = ParseIP(text);
  return ip && ip->IsLoopback();
}

bool IPNetwork::Contains(const IPAddress& addr) const {
  // Different families never match, and an IPv4-mapped address counts as IPv4 here. IPv4 networks
  // compare from byte 12, since their prefix is counted in 32 bits.
  if (addr.IsIPv4() != ipv4) return false;
  int offset = ipv4 ? 12 : 0;
  int bits = prefix_bits;
  for (int i = offset; i < 16 && bits > 0; ++i, bits -= 8) {
    uint8_t mask = bits >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - bits));
    if ((addr.bytes[i] & mask) != (ip.bytes[i] & mask)) return false;
  }
  return true;
}

std::optional<IPNetwork> ParseCIDR(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto ip = ParseIP(text.substr(0, slash));
  if (!ip) return std::nullopt;
  // The family comes from the text, by the same colon test ParseIP uses.
  bool ipv4 = text.substr(0, slash).find(':') == std::string_view::npos;
  std::string_view bits_text = text.substr(slash + 1);
  // At most three digits, so bits cannot overflow; leading zeros such as "/08" are accepted here
  // and the range is checked below.
  if (bits_text.empty() || bits_text.size() > 3) return std::nullopt;
  int bits = 0;
  for (char c : bits_text) {
    if (c < '0' || c > '9') return std::nullopt;
    bits = bits * 10 + (c - '0');
  }
  if (bits > (ipv4 ? 32 : 128)) return std::nullopt;
  return IPNetwork{*ip, bits, ipv4};
}

}  // namespace platform::net
