/*
 * Implements the request helpers declared beside the Request and ResponseWriter types: percent
 * decoding for targets and queries, request body limiting, plain-text error answers and status
 * reason phrases. SetTarget fills path, raw_path and raw_query from a request target. QueryValue
 * and PathValue then only read those fields. MaxBytes puts a MaxBytesReader in place of the
 * request body for one handler call, and that reader keeps its own count of the bytes still
 * allowed.
 */
#include "platform/http/handler.h"

#include <algorithm>

#include "platform/base/strings.h"

namespace platform::http {
namespace {

// Decodes %XX escapes, and '+' as a space when plus_is_space.
Result<std::string> PercentDecode(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+' && plus_is_space) {
      out.push_back(' ');
    } else if (s[i] == '%') {
      // A '%' needs two more bytes. Near the end of s both digits are taken as -1, so the escape
      // fails; e.g. in "a%4" at i=1, i+2 is 3, which is not below the size 3.
      int hi = i + 2 < s.size() ? HexDigitValue(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? HexDigitValue(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        // substr clamps at the end, so a truncated escape such as "%4" is quoted as it stands. The
        // whole decode fails and no partial output is returned.
        return Fail("invalid URL escape " + std::string(s.substr(i, 3)), ErrorKind::kInvalid);
      }
      // E.g. "%2F" gives hi 2 and lo 15, so 47, which is '/'. The loop never looks at a decoded
      // byte again, so "%2541" gives "%41", not "A".
      out.push_back(static_cast<char>(hi * 16 + lo));
      // Skips the two hex digits; the loop's ++i then moves past the second one.
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace

std::string Request::PathValue(std::string_view name) const {
  // A linear scan in the order the router stored them; the first pair with that name wins.
  for (const auto& [n, v] : path_values) {
    if (n == name) return v;
  }
  return {};
}

std::string Request::QueryValue(std::string_view key) const {
  // raw_query is parsed again on every call, so the answer always follows the current raw_query.
  std::string_view rest = raw_query;
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    size_t eq = pair.find('=');
    auto k = PercentDecode(pair.substr(0, eq), /*plus_is_space=*/true);
    // Keys are decoded before comparing, so "a%62=1" matches "ab". A pair whose key has a bad
    // escape is skipped.
    if (!k || *k != key) continue;
    // A bare key such as "?flag" counts as present with an empty value, which the caller cannot
    // tell apart from an absent key.
    if (eq == std::string_view::npos) return {};
    auto v = PercentDecode(pair.substr(eq + 1), /*plus_is_space=*/true);
    // A value with a bad escape is passed over, and the search goes on to later pairs with the
    // same key.
    if (v) return *v;
  }
  return {};
}

Error BodyTooLargeError() {
  return Error("http: request body too large", ErrorKind::kTooLarge);
}

Error ServerClosedError() { return Error("http: server closed", ErrorKind::kClosed); }

Result<size_t> MaxBytesReader::Read(std::span<char> buf) {
  // declared_ is set only on the first call, while remaining_ still equals the limit. So a
  // Content-Length above the limit fails before any byte is read.
  if (declared_ && *declared_ > remaining_) over_ = true;
  declared_.reset();  // only the first read can judge it
  if (over_) return Fail(BodyTooLargeError());
  // An empty buffer gets 0 without reading src_.
  if (buf.empty()) return 0;
  // Ask for one byte more than allowed so an overrun is seen, not guessed.
  size_t want = static_cast<size_t>(std::min<int64_t>(
      static_cast<int64_t>(buf.size()), remaining_ + 1));
  // E.g. limit 10 and buf 100: want is min(100, 11) = 11, so a body of 11 or more bytes shows up
  // here as 11.
  auto n = src_.Read(buf.first(want));
  if (!n) return n;
  // Continuing the example: src_ gave 11 > 10, so the 10 allowed bytes are returned now and the
  // next call fails through over_. When remaining_ is already 0, the read asked for 1 byte and any
  // byte is an overrun, so the failure comes at once.
  if (static_cast<int64_t>(*n) > remaining_) {
    over_ = true;
    size_t allowed = static_cast<size_t>(remaining_);
    remaining_ = 0;
    if (allowed == 0) return Fail(BodyTooLargeError());
    return allowed;  // the overrun is reported by the next Read
  }
  remaining_ -= static_cast<int64_t>(*n);
  return n;
}

Handler MaxBytes(int64_t limit, Handler next) {
  return [limit, next = std::move(next)](ResponseWriter& w, Request& r) {
    // The reader lives in this lambda's frame, so r.body must be put back before returning. It is
    // built with the declared length so that an oversize Content-Length fails at the first Read.
    MaxBytesReader limited(*r.body, limit, r.content_length);
    Reader* original = r.body;
    r.body = &limited;
    next(w, r);
    r.body = original;
  };
}

void WriteError(ResponseWriter& w, std::string_view text, int status) {
  // A Content-Length the handler set earlier would declare a length this text does not have, and
  // writing past a declared length fails.
  w.headers().Del("Content-Length");
  w.headers().Set("Content-Type", "text/plain; charset=utf-8");
  w.headers().Set("X-Content-Type-Options", "nosniff");
  // If the status was already set, only the first call counts, so the earlier status stands.
  w.WriteHeader(status);
  std::string body(text);
  body.push_back('\n');
  (void)w.Write(body);
}

std::string_view StatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 422: return "Unprocessable Entity";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 507: return "Insufficient Storage";
    // Codes not listed here, e.g. 418, get the empty phrase.
    default: return "";
  }
}

Result<std::string> PathUnescape(std::string_view s) {
  return PercentDecode(s, /*plus_is_space=*/false);
}

Status SetTarget(Request& req, std::string_view target) {
  // The asterisk form has no query and no escapes, so it is stored as it is.
  if (target == "*") {
    req.path = req.raw_path = "*";
    req.raw_query.clear();
    return {};
  }
  std::string_view rest = target;
  if (!rest.starts_with('/')) {
    // absolute-form: scheme "://" authority path
    size_t scheme_end = rest.find("://");
    if (scheme_end == std::string_view::npos || scheme_end == 0) {
      return Fail("invalid request target", ErrorKind::kInvalid);
    }
    rest = rest.substr(scheme_end + 3);
    size_t path_start = rest.find_first_of("/?");
    rest = path_start == std::string_view::npos ? std::string_view() : rest.substr(path_start);
  }
  size_t hash = rest.find('#');
  // The fragment is cut before looking for '?', so a '?' inside the fragment does not start a
  // query.
  if (hash != std::string_view::npos) rest = rest.substr(0, hash);
  size_t q = rest.find('?');
  std::string_view raw_path = rest.substr(0, q);
  if (raw_path.empty()) raw_path = "/";
  // Path decoding keeps '+' as a plus sign, unlike QueryValue.
  auto path = PathUnescape(raw_path);
  if (!path) return Fail(path.error());
  // req changes only after decoding succeeds, so a target with a bad escape leaves path, raw_path
  // and raw_query as they were.
  req.raw_path = std::string(raw_path);
  req.path = std::move(*path);
  // A target ending in '?' gives an empty raw_query, the same as having no '?' at all.
  req.raw_query = q == std::string_view::npos ? std::string() : std::string(rest.substr(q + 1));
  return {};
}

}  // namespace platform::http
