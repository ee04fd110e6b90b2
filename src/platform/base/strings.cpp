/*
 * UTF-8 decoding and encoding, string quoting and trimming, ASCII case folding, and hex and
 * integer helpers. DecodeRune is the one validator: Quote and TrimSpace walk a string by its
 * decoded lengths and treat each byte it rejects as a single raw byte. No function keeps any state
 * between calls.
 */
#include "platform/base/strings.h"

#include <algorithm>
#include <charconv>

namespace platform {
namespace {

// The spaces are the listed code points plus U+2000 through U+200A.
bool IsUnicodeSpace(char32_t r) {
  switch (r) {
    case 0x09: case 0x0a: case 0x0b: case 0x0c: case 0x0d: case 0x20:
    case 0x85: case 0xa0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202f: case 0x205f: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200a;
  }
}

// Whether Quote writes a character as it is. Control, format, separator
// (the ASCII space excepted), private-use and non-character code points are
// not printable; every other valid character is. Unassigned code points count
// as printable: the table is kept to what shows up in paths and messages.
bool IsPrintable(char32_t r) {
  if (r < 0x20 || r == 0x7f || (r >= 0x80 && r < 0xa0)) return false;
  if (r < 0x80) return true;
  if (r == 0xa0 || r == 0xad || r == 0x1680 || r == 0x180e) return false;
  if (r >= 0x0600 && r <= 0x0605) return false;
  if (r == 0x061c || r == 0x06dd || r == 0x070f) return false;
  if (r >= 0x2000 && r <= 0x200f) return false;
  if (r >= 0x2028 && r <= 0x202f) return false;
  if (r >= 0x205f && r <= 0x206f) return false;
  if (r == 0x3000 || r == 0xfeff) return false;
  if (r >= 0xfff9 && r <= 0xfffb) return false;
  if (r >= 0xe000 && r <= 0xf8ff) return false;
  // Matches the last two code points of every plane, such as U+FFFE and U+1FFFF.
  if ((r & 0xfffe) == 0xfffe) return false;
  // Everything from U+F0000 up, which is the two private-use planes, is escaped.
  if (r >= 0xf0000) return false;
  return true;
}

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

// Requires i < s.size(), since the lead byte is read unchecked. Returns the code point and its
// byte length, or nullopt for a bad lead byte, a sequence cut off by the end of s, a bad
// continuation byte, an overlong form, a surrogate or a value above U+10FFFF.
std::optional<Rune> DecodeRune(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return Rune{c, 1};
  int n;
  char32_t r;
  char32_t min;
  // 0xc0 and 0xc1 can only start overlong two-byte forms, so they are rejected, and so is any lead
  // byte above 0xf4.
  if (c >= 0xc2 && c <= 0xdf) {
    n = 2, r = c & 0x1f, min = 0x80;
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 3, r = c & 0x0f, min = 0x800;
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4, r = c & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  if (i + n > s.size()) return std::nullopt;
  for (int k = 1; k < n; ++k) {
    unsigned char cc = b(i + k);
    if ((cc & 0xc0) != 0x80) return std::nullopt;
    // Each continuation byte adds six bits: for C3 A9, r goes from 0x03 to 0xe9.
    r = (r << 6) | (cc & 0x3f);
  }
  // min rejects overlong forms: E0 80 80 decodes to 0, which is below 0x800.
  if (r < min || r > 0x10ffff || (r >= 0xd800 && r <= 0xdfff)) return std::nullopt;
  return Rune{r, n};
}

// r must be a valid code point, because the length is chosen by range alone and nothing is
// checked.
void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3f)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3f)));
  }
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    auto rune = DecodeRune(s, i);
    // A byte that DecodeRune rejects is escaped on its own and decoding resumes at the next byte,
    // so FF becomes \xff.
    if (!rune) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
      ++i;
      continue;
    }
    char32_t r = rune->code;
    // The named escapes come before the printable test, so tab and newline never fall through to
    // the numeric forms.
    switch (r) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (IsPrintable(r)) {
          // Printable characters are copied as their original bytes, not re-encoded.
          out.append(s.substr(i, rune->size));
        } else if (r < 0x80) {
          out += "\\x";
          out.push_back(kHex[r >> 4]);
          out.push_back(kHex[r & 15]);
        } else if (r < 0x10000) {
          out += "\\u";
          for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(r >> shift) & 15]);
        } else {
          out += "\\U";
          for (int shift = 28; shift >= 0; shift -= 4) out.push_back(kHex[(r >> shift) & 15]);
        }
    }
    i += rune->size;
  }
  out.push_back('"');
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    auto rune = DecodeRune(s, start);
    // An invalid byte ends the trim just as a non-space does.
    if (!rune || !IsUnicodeSpace(rune->code)) break;
    start += rune->size;
  }
  size_t end = s.size();
  while (end > start) {
    // Step back to the start of the last UTF-8 sequence.
    size_t k = end - 1;
    while (k > start && (static_cast<unsigned char>(s[k]) & 0xc0) == 0x80 && end - k < 4) --k;
    // Decoding within s[0, end) keeps the sequence from running past end, and the k + size == end
    // check rejects a stray continuation byte. For 'a' C2 A0, k steps back to 1, U+00A0 decodes
    // with size 2, and end becomes 1.
    auto rune = DecodeRune(s.substr(0, end), k);
    if (!rune || k + rune->size != end || !IsUnicodeSpace(rune->code)) break;
    end = k;
  }
  return s.substr(start, end - start);
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Only A through Z change; every other byte, including bytes of UTF-8 sequences, is kept.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string HexEncode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

// True for an empty string; upper-case hex digits fail.
bool IsLowerHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // Returns -1 for any character that is not a hex digit.
  return -1;
}

std::optional<int64_t> ParseInt64(std::string_view s) {
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars accepts a leading '-' but not '+' or spaces; trailing characters, an empty string
  // or a value outside int64_t all give nullopt.
  if (ec != std::errc() || ptr != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

std::string TrimTrailingSlashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

// Joins the items with single spaces inside brackets, unquoted: {"a", "b"} gives "[a b]", and no
// items give "[]".
std::string FormatList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out.push_back(' ');
    out += items[i];
  }
  out.push_back(']');
  return out;
}

}  // namespace platform
