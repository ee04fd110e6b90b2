/*
 * Holds the request-side logic that client transports share. RequestBodySource hands out a body
 * either from body_bytes in memory or from a stream held to content_length, and tracks its
 * position in sent_. WireURL and WireTarget put a URL into the form sent on the wire, and
 * IsTransportHeader names the fields a transport writes itself. A transport reads the body until
 * Read gives 0, and Seek can rewind only body_bytes.
 */
#include "platform/http/outgoing.h"

#include <algorithm>
#include <cstring>

#include "platform/base/strings.h"

namespace platform::http {
namespace {

Error ContentLengthError(int64_t declared, int64_t actual) {
  // An actual length below the declared one is a truncated stream (kUnexpectedEOF); above it, an
  // overlong one (kInvalid).
  return Error("http: request body of " + std::to_string(actual) +
                   " bytes does not match its declared length " + std::to_string(declared),
               actual < declared ? ErrorKind::kUnexpectedEOF : ErrorKind::kInvalid);
}

}  // namespace

int64_t RequestBodySource::declared() const {
  // body_bytes takes precedence over a stream when both are set, and Read follows the same order.
  if (request_.body_bytes) return static_cast<int64_t>(request_.body_bytes->size());
  if (request_.body) return request_.content_length;
  return 0;
}

Result<size_t> RequestBodySource::Read(std::span<char> buf) {
  size_t room = buf.size();
  if (request_.body_bytes) {
    // Copies from sent_ onward. Once sent_ reaches the size, n is 0, which marks the end.
    size_t n = std::min(room, request_.body_bytes->size() - static_cast<size_t>(sent_));
    std::memcpy(buf.data(), request_.body_bytes->data() + sent_, n);
    sent_ += static_cast<int64_t>(n);
    return n;
  }
  if (request_.body == nullptr) return size_t{0};
  int64_t length = request_.content_length;
  // A negative content_length means unknown length, and the stream is then read until it returns
  // 0.
  if (length >= 0) {
    if (sent_ >= length) return size_t{0};
    // E.g. length 10, sent_ 8 and buf 4096 give room 2, so the transport never gets more than the
    // declared bytes.
    room = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(room), length - sent_));
  }
  auto n = request_.body->Read(buf.first(room));
  if (!n) return Fail(n.error());
  if (*n == 0) {
    // The stream ended before the declared length, e.g. 8 of 10 bytes, so the call fails with
    // kUnexpectedEOF.
    if (length >= 0) return Fail(ContentLengthError(length, sent_));
    return size_t{0};
  }
  sent_ += static_cast<int64_t>(*n);
  if (length >= 0 && sent_ == length) {
    // The declared length is all a transport asks for; a longer stream is
    // the caller's mistake and must not pass as a complete upload.
    char probe[4096];
    // E.g. declared 10 with 15 bytes in the stream: the 5 extra bytes are read and dropped, and
    // the call fails with kInvalid for 15 bytes instead of returning the last chunk.
    int64_t extra = 0;
    for (;;) {
      auto m = request_.body->Read(probe);
      if (!m) return Fail(m.error());
      if (*m == 0) break;
      extra += static_cast<int64_t>(*m);
    }
    if (extra > 0) return Fail(ContentLengthError(length, length + extra));
  }
  return *n;
}

bool RequestBodySource::Seek(int64_t offset) {
  if (request_.body_bytes) {
    if (offset < 0 || static_cast<size_t>(offset) > request_.body_bytes->size()) return false;
    sent_ = offset;
    return true;
  }
  // A stream cannot rewind, so only a seek to the current position succeeds, and it changes
  // nothing.
  return offset == sent_;
}

std::string WireURL(std::string_view url) {
  url = url.substr(0, url.find('#'));
  std::string out;
  out.reserve(url.size());
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : url) {
    // Only spaces and bytes 0x80..0xFF are escaped, in upper-case hex: "a b" becomes "a%20b" and
    // byte 0xC3 becomes "%C3". '%' and other ASCII pass through, so existing escapes are kept.
    if (c == ' ' || c >= 0x80) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

std::string WireTarget(std::string_view url) {
  size_t start = url.find("//");
  start = start == std::string_view::npos ? 0 : url.find_first_of("/?#", start + 2);
  if (start == std::string_view::npos) return "/";
  std::string target = WireURL(url.substr(start));
  if (target.empty() || target[0] == '?') target.insert(0, "/");
  return target;
}

bool IsTransportHeader(std::string_view name) {
  // Names are matched without regard to ASCII case.
  for (std::string_view n : {"Host", "Content-Length", "Transfer-Encoding", "Trailer"}) {
    if (EqualFoldASCII(name, n)) return true;
  }
  return false;
}

}  // namespace platform::http
