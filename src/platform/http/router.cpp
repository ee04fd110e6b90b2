/*
 * Routes requests by method and path pattern. Handle splits a pattern such as "GET /a/{id}" into a
 * method and literal, wildcard and rest segments, and refuses a pattern that conflicts with one
 * already registered. operator() first answers 301 for any path that cleaning would change. It
 * then matches the raw path elements against every route, keeps the most specific match with
 * method rank breaking ties, and adds the wildcard values to path_values before calling that
 * route's handler. A path that matches only under other methods gets 405 with an Allow list;
 * otherwise the answer is 404.
 */
#include "platform/http/router.h"

#include <algorithm>
#include <set>

namespace platform::http {

// The numeric order matters: MoreSpecific ranks a lower kind as more specific, so a literal beats
// a wildcard, which beats a rest segment.
enum class SegmentKind { kLiteral = 0, kWild = 1, kRest = 2 };

struct Segment {
  SegmentKind kind;
  std::string text;  // the literal, or the wildcard's name
};

struct Router::Route {
  std::string method;  // empty: every method
  std::vector<Segment> segments;
  Handler handler;
};

namespace {

std::vector<std::string_view> SplitPath(std::string_view path) {
  // path starts with '/'; a final '/' gives a final empty element.
  std::vector<std::string_view> out;
  // For example, "/a/b/" gives ["a", "b", ""] and "/" gives [""].
  std::string_view rest = path.substr(1);
  for (;;) {
    size_t slash = rest.find('/');
    out.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }
  return out;
}

Result<std::vector<Segment>> ParsePatternPath(std::string_view path) {
  if (!path.starts_with('/')) return Fail("pattern path must start with /", ErrorKind::kInvalid);
  std::vector<Segment> segs;
  auto parts = SplitPath(path);
  for (size_t i = 0; i < parts.size(); ++i) {
    std::string_view p = parts[i];
    bool last = i + 1 == parts.size();
    if (p.empty()) {
      if (!last) return Fail("empty segment in pattern", ErrorKind::kInvalid);
      // A trailing slash becomes an unnamed rest segment that matches anything below it.
      segs.push_back({SegmentKind::kRest, ""});  // final slash: the subtree
      break;
    }
    if (p.starts_with('{')) {
      if (!p.ends_with('}')) return Fail("bad wildcard segment", ErrorKind::kInvalid);
      // "{id}" gives the name "id", while "{path...}" gives a rest segment named "path".
      std::string_view name = p.substr(1, p.size() - 2);
      SegmentKind kind = SegmentKind::kWild;
      if (name.ends_with("...")) {
        if (!last) return Fail("{...} wildcard not at end", ErrorKind::kInvalid);
        name.remove_suffix(3);
        kind = SegmentKind::kRest;
      }
      if (name.empty()) return Fail("empty wildcard name", ErrorKind::kInvalid);
      // Only wildcard names are compared, so a literal with the same text as a wildcard name is
      // allowed.
      for (const auto& s : segs) {
        if (s.kind != SegmentKind::kLiteral && s.text == name) {
          return Fail("duplicate wildcard name", ErrorKind::kInvalid);
        }
      }
      segs.push_back({kind, std::string(name)});
      continue;
    }
    if (p.find_first_of("{}") != std::string_view::npos) {
      return Fail("bad wildcard segment", ErrorKind::kInvalid);
    }
    // Literals are stored unescaped because request elements are unescaped before comparison.
    auto literal = PathUnescape(p);
    if (!literal) return Fail(literal.error());
    segs.push_back({SegmentKind::kLiteral, std::move(*literal)});
  }
  return segs;
}

// Matches a request's escaped path elements; fills the wildcard values.
bool MatchPath(const std::vector<Segment>& segs, const std::vector<std::string_view>& parts,
               std::vector<std::pair<std::string, std::string>>& values) {
  values.clear();
  size_t i = 0;
  for (const Segment& s : segs) {
    // A rest segment still needs at least one element, which may be empty. The pattern "/a/"
    // matches "/a/" (parts a and "") but not "/a".
    if (i >= parts.size()) return false;
    if (s.kind == SegmentKind::kRest) {
      std::string rest;
      for (size_t j = i; j < parts.size(); ++j) {
        if (j > i) rest.push_back('/');
        rest.append(parts[j]);
      }
      // The rest value is joined from the escaped elements and then unescaped as a whole; on a bad
      // escape the raw text is kept.
      if (!s.text.empty()) values.emplace_back(s.text, PathUnescape(rest).value_or(rest));
      return true;
    }
    // A final empty element (a trailing slash) is no segment.
    if (parts[i].empty() && i + 1 == parts.size()) return false;
    std::string value = PathUnescape(parts[i]).value_or(std::string(parts[i]));
    if (s.kind == SegmentKind::kLiteral) {
      if (value != s.text) return false;
    } else {
      values.emplace_back(s.text, std::move(value));
    }
    ++i;
  }
  // Every element must be consumed, so "/a" does not match "/a/b".
  return i == parts.size();
}

// 0 exact method, 1 GET answering HEAD, 2 any method, -1 no match.
int MethodRank(std::string_view route_method, std::string_view method) {
  if (route_method.empty()) return 2;
  if (route_method == method) return 0;
  if (route_method == "GET" && method == "HEAD") return 1;
  return -1;
}

// Lexical cleaning of a URL path, keeping a final slash.
std::string CleanPath(std::string_view p) {
  // Both "." and empty elements are dropped, and ".." removes the previous element. For example,
  // "a/./b/../c/" becomes "/a/c/", and "/.." becomes "/".
  std::string rooted = p.starts_with('/') ? std::string(p) : "/" + std::string(p);
  std::vector<std::string_view> out;
  for (std::string_view part : SplitPath(rooted)) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!out.empty()) out.pop_back();
      continue;
    }
    out.push_back(part);
  }
  std::string clean;
  for (auto part : out) {
    clean.push_back('/');
    clean.append(part);
  }
  if (clean.empty()) return "/";
  if (rooted.ends_with('/')) clean.push_back('/');
  return clean;
}

std::string EscapePath(std::string_view p) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : p) {
    // Letters, digits and the listed characters, '/' among them, are kept. Every other byte
    // becomes %XX in uppercase hex, so a space becomes "%20".
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        std::string_view("-._~$&+,/:;=@").find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

bool MoreSpecific(const std::vector<Segment>& a, const std::vector<Segment>& b) {
  // The first position where the kinds differ decides the order. When one pattern is a prefix of
  // the other, the longer one wins. For example, [a, literal b] beats [a, wildcard].
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (a[i].kind != b[i].kind) return a[i].kind < b[i].kind;
  }
  return a.size() > b.size();
}

}  // namespace

Router::Router() : routes_(std::make_shared<std::vector<Route>>()) {}

Status Router::Handle(std::string_view pattern, Handler handler) {
  std::string method;
  std::string_view path = pattern;
  // The method is whatever comes before the first space or tab, and the blanks after it are
  // stripped. A pattern with no blank gets an empty method, which matches any method.
  size_t space = pattern.find_first_of(" \t");
  if (space != std::string_view::npos) {
    method = std::string(pattern.substr(0, space));
    path = pattern.substr(space);
    while (!path.empty() && (path.front() == ' ' || path.front() == '\t')) path.remove_prefix(1);
    if (!IsToken(method)) {
      return Fail("bad method in pattern " + std::string(pattern), ErrorKind::kInvalid);
    }
  }
  auto segs = ParsePatternPath(path);
  if (!segs) return Fail(segs.error().Wrap("pattern " + std::string(pattern)));
  for (const Route& r : *routes_) {
    // Wildcard names are ignored here, so "/a/{x}" and "/a/{y}" conflict under the same method.
    bool same = r.method == method && r.segments.size() == segs->size() &&
                std::equal(r.segments.begin(), r.segments.end(), segs->begin(),
                           [](const Segment& x, const Segment& y) {
                             return x.kind == y.kind &&
                                    (x.kind != SegmentKind::kLiteral || x.text == y.text);
                           });
    if (same) {
      return Fail("pattern " + std::string(pattern) + " is already registered",
                  ErrorKind::kAlreadyExists);
    }
  }
  routes_->push_back(Route{std::move(method), std::move(*segs), std::move(handler)});
  return {};
}

void Router::operator()(ResponseWriter& w, Request& r) const {
  // CONNECT requests and the "*" path skip cleaning. The redirect target is the escaped clean path
  // plus the raw query.
  if (r.method != "CONNECT" && r.path != "*") {
    std::string clean = CleanPath(r.path);
    if (clean != r.path) {
      std::string location = EscapePath(clean);
      if (!r.raw_query.empty()) location += "?" + r.raw_query;
      w.headers().Set("Location", location);
      w.WriteHeader(301);
      return;
    }
  }
  std::vector<std::string_view> parts;
  // Matching works on raw_path so that an encoded slash stays inside one element. A raw path that
  // does not start with '/' leaves parts empty, and the answer is 404.
  if (r.raw_path.starts_with('/')) parts = SplitPath(r.raw_path);

  const Route* best = nullptr;
  // Starts above every real rank, 0 to 2.
  int best_rank = 3;
  std::vector<std::pair<std::string, std::string>> values, best_values;
  std::set<std::string> allowed;
  bool path_matched = false;
  for (const Route& route : *routes_) {
    if (parts.empty() || !MatchPath(route.segments, parts, values)) continue;
    path_matched = true;
    if (!route.method.empty()) allowed.insert(route.method);
    // The Allow list gathers the methods of every route whose path matched, and GET implies HEAD.
    // std::set sorts the names and drops duplicates.
    if (route.method == "GET") allowed.insert("HEAD");
    int rank = MethodRank(route.method, r.method);
    if (rank < 0) continue;
    // Specificity is checked before method rank. For GET /a/b, the any-method route "/a/b" beats
    // "GET /a/{x}" because a literal is more specific than a wildcard.
    bool better = !best || MoreSpecific(route.segments, best->segments) ||
                  (!MoreSpecific(best->segments, route.segments) && rank < best_rank);
    if (better) {
      best = &route;
      best_rank = rank;
      // The values are copied because the next MatchPath call clears and refills the shared
      // vector.
      best_values = values;
    }
  }
  if (!best) {
    if (!path_matched) {
      WriteError(w, "404 page not found", 404);
      return;
    }
    std::string allow;
    for (const auto& m : allowed) {
      if (!allow.empty()) allow += ", ";
      allow += m;
    }
    w.headers().Set("Allow", allow);
    WriteError(w, "Method Not Allowed", 405);
    return;
  }
  // Wildcard values are appended after whatever path_values already holds.
  for (auto& v : best_values) r.path_values.push_back(std::move(v));
  best->handler(w, r);
}

}  // namespace platform::http
