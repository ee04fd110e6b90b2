/*
 * Parses URL text into URL fields. ParseURL cuts off the fragment, ParseWithoutFragment takes the
 * scheme, the query, the authority and the path in that order, ParseAuthority separates userinfo,
 * host and port, and Unescape checks the %-escapes and the characters each part allows before it
 * decodes. ShouldEscape holds the per-part character rules that Unescape consults for hosts and
 * zones; EscapePathSegment goes the other way, escaping one path segment.
 */
#include "platform/net/url.h"

#include <cctype>

#include "platform/base/strings.h"

namespace platform::net {
namespace {

enum class Mode { kPath, kHost, kZone, kUserPassword, kFragment };

// Whether c would have to be %-escaped in the given part of a URL.
bool ShouldEscape(unsigned char c, Mode mode) {
  // Letters and digits never need escaping in any part.
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return false;
  // Hosts and zones take these unescaped; among the characters listed further down, '/', '?' and
  // '@' find no case for hosts and end up needing an escape.
  if (mode == Mode::kHost || mode == Mode::kZone) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+':
      case ',': case ';': case '=': case ':': case '[': case ']': case '<': case '>':
      case '"':
        return false;
      default:
        break;
    }
  }
  switch (c) {
    case '-': case '_': case '.': case '~':
      return false;
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=':
    case '?': case '@':
      // In a path only '?' must be escaped; in userinfo '@', '/', '?' and ':'; in a fragment none
      // of these.
      switch (mode) {
        case Mode::kPath:
          return c == '?';
        case Mode::kUserPassword:
          return c == '@' || c == '/' || c == '?' || c == ':';
        case Mode::kFragment:
          return false;
        default:
          break;
      }
      break;
    default:
      break;
  }
  if (mode == Mode::kFragment) {
    switch (c) {
      case '!': case '(': case ')': case '*':
        return false;
      default:
        break;
    }
  }
  // Everything not listed, a space or any byte of 0x80 or more, must be escaped.
  return true;
}

Error EscapeError(std::string_view s) {
  return Error("invalid URL escape " + Quote(s), ErrorKind::kInvalid);
}

// Decodes %-escapes after checking them: a host may escape only non-ASCII
// bytes (and "%25" before an IPv6 zone), and its plain characters are
// limited to those a host name may hold.
Result<std::string> Unescape(std::string_view s, Mode mode) {
  // The first pass only validates, so a bad escape fails before any output is built.
  for (size_t i = 0; i < s.size();) {
    if (s[i] == '%') {
      // A '%' needs two hex digits after it: "%4" at the end or "%zz" fails, and the error quotes
      // up to three characters.
      if (i + 2 >= s.size() || HexDigitValue(s[i + 1]) < 0 || HexDigitValue(s[i + 2]) < 0) {
        return Fail(EscapeError(s.substr(i, 3)));
      }
      // Hosts may escape only non-ASCII bytes, plus %25 for IPv6 zones.
      if (mode == Mode::kHost && HexDigitValue(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        return Fail(EscapeError(s.substr(i, 3)));
      }
      if (mode == Mode::kZone) {
        // In a zone, a decoded byte must be a space or something a host could hold unescaped:
        // "%20" passes, "%2F" fails, and so does any byte of 0x80 or more.
        auto v = static_cast<unsigned char>(HexDigitValue(s[i + 1]) << 4 | HexDigitValue(s[i + 2]));
        if (s.substr(i, 3) != "%25" && v != ' ' && ShouldEscape(v, Mode::kHost)) {
          return Fail(EscapeError(s.substr(i, 3)));
        }
      }
      i += 3;
      continue;
    }
    auto c = static_cast<unsigned char>(s[i]);
    // A plain ASCII character that a host would have to escape, such as a space, is rejected; raw
    // bytes of 0x80 or more pass.
    if ((mode == Mode::kHost || mode == Mode::kZone) && c < 0x80 && ShouldEscape(c, mode)) {
      return Fail(Error("invalid character " + Quote(s.substr(i, 1)) + " in host name",
                        ErrorKind::kInvalid));
    }
    ++i;
  }
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      // Every escape was checked in the first pass, so i + 2 is in range here.
      out.push_back(static_cast<char>(HexDigitValue(s[i + 1]) << 4 | HexDigitValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// ":digits" or nothing.
bool ValidOptionalPort(std::string_view port) {
  // ":" alone counts as valid, leaving an empty port.
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

struct Scheme {
  std::string_view scheme;
  std::string_view rest;
};

// A scheme is a letter and then letters, digits, '+', '-' or '.', up to a colon. A first digit,
// any other character before the colon, or no colon at all means no scheme, and the whole text is
// rest: "1a:b" and "/a:b" have none, while ":x" fails.
Result<Scheme> GetScheme(std::string_view raw) {
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) return Scheme{{}, raw};
      continue;
    }
    if (c == ':') {
      if (i == 0) return Fail("missing protocol scheme", ErrorKind::kInvalid);
      return Scheme{raw.substr(0, i), raw.substr(i + 1)};
    }
    return Scheme{{}, raw};
  }
  return Scheme{{}, raw};
}

// The host with its optional port, as written between "//" and the path;
// returns the decoded host text including any brackets and ":port".
Result<std::string> ParseHost(std::string_view host) {
  // The last ']' closes the bracketed host, and what follows it must be empty or ":digits".
  if (!host.empty() && host[0] == '[') {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) {
      return Fail("missing ']' in host", ErrorKind::kInvalid);
    }
    std::string_view colon_port = host.substr(close + 1);
    if (!ValidOptionalPort(colon_port)) {
      return Fail("invalid port " + Quote(colon_port) + " after host", ErrorKind::kInvalid);
    }
    // The zone is checked by other rules than the address and then rejoined:
    // "[fe80::1%25en0]:8080" gives "[fe80::1", "%en0" and "]:8080", so "[fe80::1%en0]:8080".
    size_t zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      auto h1 = Unescape(host.substr(0, zone), Mode::kHost);
      if (!h1) return Fail(h1.error());
      auto h2 = Unescape(host.substr(zone, close - zone), Mode::kZone);
      if (!h2) return Fail(h2.error());
      auto h3 = Unescape(host.substr(close), Mode::kHost);
      if (!h3) return Fail(h3.error());
      return *h1 + *h2 + *h3;
    }
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view colon_port = host.substr(colon);
    if (!ValidOptionalPort(colon_port)) {
      return Fail("invalid port " + Quote(colon_port) + " after host", ErrorKind::kInvalid);
    }
  }
  return Unescape(host, Mode::kHost);
}

bool ValidUserinfo(std::string_view s) {
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) continue;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&':
      case '\'': case '(': case ')': case '*': case '+': case ',': case ';': case '=':
      case '%': case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

Status ParseAuthority(std::string_view authority, URL& url) {
  // The last '@' splits, so "a@b@host" has userinfo "a@b", which ValidUserinfo accepts.
  size_t at = authority.rfind('@');
  std::string_view host_part =
      at == std::string_view::npos ? authority : authority.substr(at + 1);
  auto host = ParseHost(host_part);
  if (!host) return Fail(host.error());
  if (at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    if (!ValidUserinfo(userinfo)) return Fail("invalid userinfo", ErrorKind::kInvalid);
    // Checked for valid escapes although kept raw.
    size_t colon = userinfo.find(':');
    auto user = Unescape(userinfo.substr(0, colon), Mode::kUserPassword);
    if (!user) return Fail(user.error());
    if (colon != std::string_view::npos) {
      auto pass = Unescape(userinfo.substr(colon + 1), Mode::kUserPassword);
      if (!pass) return Fail(pass.error());
    }
    url.user_info = std::string(userinfo);
    url.has_user_info = true;
  }
  // The port is what follows the last colon when it is all digits; brackets
  // around an IPv6 host are dropped.
  std::string_view hp = *host;
  // "[::1]:80" gives port "80" and host "[::1]". In "[::1]" alone, the last colon is followed by
  // "1]", which is no port, so the whole text is the host and only its brackets are dropped,
  // leaving "::1".
  size_t colon = hp.rfind(':');
  if (colon != std::string_view::npos && ValidOptionalPort(hp.substr(colon))) {
    url.port = std::string(hp.substr(colon + 1));
    hp = hp.substr(0, colon);
  }
  if (hp.size() >= 2 && hp.front() == '[' && hp.back() == ']') hp = hp.substr(1, hp.size() - 2);
  url.host = std::string(hp);
  return {};
}

Result<URL> ParseWithoutFragment(std::string_view raw) {
  for (unsigned char c : raw) {
    // Tabs, newlines and DEL are rejected anywhere before the fragment.
    if (c < 0x20 || c == 0x7f) {
      return Fail("invalid control character in URL", ErrorKind::kInvalid);
    }
  }
  URL url;
  // The bare "*" becomes just the path "*", with no other field set.
  if (raw == "*") {
    url.path = "*";
    return url;
  }
  auto scheme = GetScheme(raw);
  if (!scheme) return Fail(scheme.error());
  url.scheme = ToLowerASCII(scheme->scheme);
  std::string_view rest = scheme->rest;

  if (!rest.empty() && rest.back() == '?' && rest.find('?') == rest.size() - 1) {
    url.force_query = true;
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    url.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  // With a scheme, a rest not starting with '/' is kept whole as opaque ("mailto:a@b" gives
  // "a@b"). Without one, a colon before the first slash fails, as in "1a:b".
  if (rest.empty() || rest[0] != '/') {
    if (!url.scheme.empty()) {
      url.opaque = std::string(rest);  // rootless paths are opaque
      return url;
    }
    // A colon in the first segment of a relative path reads like a bad scheme.
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      return Fail("first path segment in URL cannot contain colon", ErrorKind::kInvalid);
    }
  }

  if ((!url.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    // The authority ends at the first '/', which stays in the path.
    if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (auto st = ParseAuthority(authority, url); !st) return Fail(st.error());
  }
  // The path is stored decoded: "/a%20b" becomes "/a b".
  auto path = Unescape(rest, Mode::kPath);
  if (!path) return Fail(path.error());
  url.path = std::move(*path);
  return url;
}

}  // namespace

std::string URL::HostPort() const {
  // The brackets mirror their removal in ParseAuthority, so host "::1" and port "80" give
  // "[::1]:80"; ":port" is added only when a port is set.
  std::string out = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (!port.empty()) out += ":" + port;
  return out;
}

Result<URL> ParseURL(std::string_view text) {
  // The fragment starts at the first '#'; errors are wrapped with the quoted text that failed.
  size_t hash = text.find('#');
  std::string_view without = text.substr(0, hash);
  auto url = ParseWithoutFragment(without);
  if (!url) return Fail(url.error().Wrap("parse " + Quote(without)));
  if (hash != std::string_view::npos) {
    auto frag = Unescape(text.substr(hash + 1), Mode::kFragment);
    if (!frag) return Fail(frag.error().Wrap("parse " + Quote(text)));
    url->fragment = std::move(*frag);
  }
  return url;
}

std::string EscapePathSegment(std::string_view s) {
  // The dots of "." and ".." are escaped to "%2E" so that the segment cannot read as the current
  // or parent directory.
  const bool dots = s == "." || s == "..";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    bool plain = std::isalnum(c) != 0 || c == '-' || c == '_' || c == '~' || (c == '.' && !dots);
    // Bytes of 0x80 or more are always escaped, whatever the locale tells isalnum; "a b" becomes
    // "a%20b".
    if (c >= 0x80) plain = false;
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      constexpr char kHex[] = "0123456789ABCDEF";
      out += {'%', kHex[c >> 4], kHex[c & 15]};
    }
  }
  return out;
}

}  // namespace platform::net
