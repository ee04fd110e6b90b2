/*
 * Parses Content-Type and Content-Disposition style values. ParseMediaType lower-cases and checks
 * the text before the first ';' as a lone token or type/subtype, then calls ConsumeMediaParam
 * repeatedly to read "; name=value" pairs. Plain names go straight into the result. Names
 * containing '*' are grouped by the text before the star, and once every parameter is read,
 * StitchContinuations joins and decodes them into the same map. FormDataBoundary uses
 * ParseMediaType to pull the boundary out of a multipart/form-data type.
 */
#include "platform/mime/media_type.h"

#include "platform/base/strings.h"

namespace platform::mime {
namespace {

// Separators end a token, and they are the only bytes a backslash escapes inside a quoted value.
bool IsTSpecial(char c) {
  return std::string_view(R"(()<>@,;:\"/[]?=)").find(c) != std::string_view::npos;
}

// Token bytes are printable ASCII other than space and the separators, so controls, space and
// bytes from 0x80 up all end a token.
bool IsTokenChar(char c) {
  auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7f && !IsTSpecial(c);
}

// Drops leading white space only and keeps trailing space; input that is all space becomes empty.
std::string_view TrimLeftSpace(std::string_view s) {
  std::string_view t = TrimSpace(s);
  return t.empty() ? std::string_view() : s.substr(static_cast<size_t>(t.data() - s.data()));
}

struct Consumed {
  std::string_view token;
  std::string_view rest;
};

// Takes the longest run of token bytes, which may be empty: "text/plain" gives "text" and
// "/plain".
Consumed ConsumeToken(std::string_view v) {
  size_t i = 0;
  while (i < v.size() && IsTokenChar(v[i])) ++i;
  return {v.substr(0, i), v.substr(i)};
}

struct Value {
  std::string value;
  std::string_view rest;
  bool ok = false;
};

// A token or a quoted string. Inside quotes a backslash escapes only a
// tspecial; before anything else it stays literal, because browsers send
// Windows paths in file names unescaped. A CR or LF ends the value as invalid.
Value ConsumeValue(std::string_view v) {
  if (v.empty()) return {};
  if (v[0] != '"') {
    auto [token, rest] = ConsumeToken(v);
    return {std::string(token), rest, !token.empty()};
  }
  std::string out;
  for (size_t i = 1; i < v.size(); ++i) {
    char c = v[i];
    if (c == '"') return {std::move(out), v.substr(i + 1), true};
    // So "C:\dir\a.txt" keeps both backslashes, while \" gives a quote.
    if (c == '\\' && i + 1 < v.size() && IsTSpecial(v[i + 1])) {
      out.push_back(v[++i]);
      continue;
    }
    if (c == '\r' || c == '\n') return {};
    out.push_back(c);
  }
  return {};  // no closing quote
}

struct Param {
  std::string name;
  std::string value;
  std::string_view rest;
};

// "; name=value"; an empty name means no parameter could be read.
Param ConsumeMediaParam(std::string_view v) {
  std::string_view rest = TrimLeftSpace(v);
  // On any failure the untouched input comes back as rest, so the caller can see whether only a
  // semicolon was left.
  if (rest.empty() || rest[0] != ';') return {{}, {}, v};
  rest = TrimLeftSpace(rest.substr(1));
  auto [token, after] = ConsumeToken(rest);
  if (token.empty()) return {{}, {}, v};
  rest = TrimLeftSpace(after);
  if (rest.empty() || rest[0] != '=') return {{}, {}, v};
  rest = TrimLeftSpace(rest.substr(1));
  Value value = ConsumeValue(rest);
  if (!value.ok) return {{}, {}, v};
  return {ToLowerASCII(token), std::move(value.value), value.rest};
}

Status CheckMediaType(std::string_view s) {
  // Receives the lower-cased, trimmed text before the first ';'. A lone token such as "form-data"
  // passes, as disposition values need.
  auto [type, rest] = ConsumeToken(s);
  if (type.empty()) return Fail("mime: no media type", ErrorKind::kInvalid);
  if (rest.empty()) return {};
  if (rest[0] != '/') return Fail("mime: expected slash after first token", ErrorKind::kInvalid);
  auto [subtype, after] = ConsumeToken(rest.substr(1));
  if (subtype.empty()) return Fail("mime: expected token after slash", ErrorKind::kInvalid);
  if (!after.empty()) {
    return Fail("mime: unexpected content after media subtype", ErrorKind::kInvalid);
  }
  return {};
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> PercentHexUnescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // A '%' needs two hex digits after it, so "%4" at the end or "%zz" fails the whole value;
    // "%41" gives 'A'.
    if (i + 2 >= s.size() || HexValue(s[i + 1]) < 0 || HexValue(s[i + 2]) < 0) return std::nullopt;
    out.push_back(static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2])));
    i += 2;
  }
  return out;
}

// charset'language'percent-encoded-text (RFC 2231); only utf-8 and us-ascii.
std::optional<std::string> Decode2231(std::string_view v) {
  // The language is not checked: "utf-8'en'a%20b" gives "a b". Another charset or a missing quote
  // gives nullopt.
  size_t q1 = v.find('\'');
  if (q1 == std::string_view::npos) return std::nullopt;
  size_t q2 = v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return std::nullopt;
  std::string charset = ToLowerASCII(v.substr(0, q1));
  if (charset != "us-ascii" && charset != "utf-8") return std::nullopt;
  return PercentHexUnescape(v.substr(q2 + 1));
}

using ParamMap = std::map<std::string, std::string>;

// Joins "name*0", "name*1*", ... and decodes "name*" into params["name"].
void StitchContinuations(const std::map<std::string, ParamMap>& continuations, ParamMap& params) {
  for (const auto& [name, pieces] : continuations) {
    // A lone "name*" wins: numbered pieces of that name are then ignored, and if it fails to
    // decode the name gets no value.
    if (auto single = pieces.find(name + "*"); single != pieces.end()) {
      if (auto decoded = Decode2231(single->second)) params[name] = *decoded;
      continue;
    }
    std::string joined;
    bool valid = false;
    // Indices run up from 0 and stop at the first gap, so "name*0" with "name*2" uses only piece
    // 0. Plain pieces are added as they are; starred pieces are decoded, and piece 0 also carries
    // the charset prefix. A piece that fails to decode is dropped and the rest still join.
    for (int n = 0;; ++n) {
      std::string simple = name + "*" + std::to_string(n);
      if (auto it = pieces.find(simple); it != pieces.end()) {
        valid = true;
        joined += it->second;
        continue;
      }
      auto it = pieces.find(simple + "*");
      if (it == pieces.end()) break;
      valid = true;
      auto decoded = n == 0 ? Decode2231(it->second) : PercentHexUnescape(it->second);
      if (decoded) joined += *decoded;
    }
    // Without piece 0 nothing is set; otherwise the joined value replaces any plain parameter of
    // that name.
    if (valid) params[name] = std::move(joined);
  }
}

}  // namespace

std::string MediaType::Param(std::string_view name) const {
  auto it = params.find(std::string(name));
  return it == params.end() ? std::string() : it->second;
}

Result<MediaType> ParseMediaType(std::string_view value) {
  std::string_view base = value.substr(0, value.find(';'));
  MediaType out;
  out.type = std::string(TrimSpace(ToLowerASCII(base)));
  if (auto s = CheckMediaType(out.type); !s) return Fail(s.error());

  std::map<std::string, ParamMap> continuations;
  std::string_view v = value.substr(base.size());
  while (!v.empty()) {
    v = TrimLeftSpace(v);
    if (v.empty()) break;
    Param p = ConsumeMediaParam(v);
    // A failed read hands back the unread text as rest, so "text/plain;" ends cleanly while
    // "text/plain; x" fails.
    if (p.name.empty()) {
      if (TrimSpace(p.rest) == ";") break;  // a trailing semicolon is fine
      return Fail("mime: invalid media parameter", ErrorKind::kInvalid);
    }
    ParamMap* target = &out.params;
    // Starred names such as "title*0*" wait under "title" until every parameter has been read.
    if (size_t star = p.name.find('*'); star != std::string::npos) {
      target = &continuations[p.name.substr(0, star)];
    }
    // A repeated name is accepted only with an identical value.
    if (auto it = target->find(p.name); it != target->end() && it->second != p.value) {
      return Fail("mime: duplicate parameter name", ErrorKind::kInvalid);
    }
    (*target)[p.name] = std::move(p.value);
    v = p.rest;
  }
  StitchContinuations(continuations, out.params);
  return out;
}

std::optional<std::string> FormDataBoundary(std::string_view content_type) {
  auto media = ParseMediaType(content_type);
  // A parse failure, another type, or a missing or empty boundary all give nullopt.
  if (!media || media->type != "multipart/form-data") return std::nullopt;
  std::string boundary = media->Param("boundary");
  if (boundary.empty()) return std::nullopt;
  return boundary;
}

}  // namespace platform::mime
