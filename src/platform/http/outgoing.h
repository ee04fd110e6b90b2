// What every client transport does alike with an outgoing request: read its
// body to the declared length, and write its target the way it goes on the
// wire. Internal to platform/http.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/http/client.h"

namespace platform::http {

// The body of a request as a transport sends it: body_bytes, or body read
// up to content_length. Not thread-safe; one per exchange.
class RequestBodySource {
 public:
  explicit RequestBodySource(const HttpRequest& request) : request_(request) {}

  // True when the request carries a body (body_bytes or a stream).
  bool present() const { return request_.body_bytes.has_value() || request_.body != nullptr; }
  // The length to declare: body_bytes' size, a stream's content_length (-1:
  // unknown), or 0 without a body.
  int64_t declared() const;
  // Bytes handed out so far.
  int64_t sent() const { return sent_; }

  // Fills up to buf.size() bytes; 0 at the end of the body. A stream that
  // fails gives its error; one that ends before its declared length gives
  // kUnexpectedEOF, one that runs past it kInvalid (the excess is read and
  // dropped to find out, once the declared length has been handed out).
  Result<size_t> Read(std::span<char> buf);
  // Starts again at offset: any offset of body_bytes; a stream only where it
  // is. False when that cannot be done.
  bool Seek(int64_t offset);

 private:
  const HttpRequest& request_;
  int64_t sent_ = 0;
};

// The URL as sent: spaces and bytes above 0x7f %-escaped, the fragment left
// off.
std::string WireURL(std::string_view url);

// The request target of a URL as sent ("/path?query"): WireURL's form of
// everything after the authority, "/" when that is empty.
std::string WireTarget(std::string_view url);

// Header fields a transport writes itself and never takes from the caller:
// Host, Content-Length, Transfer-Encoding and Trailer.
bool IsTransportHeader(std::string_view name);

}  // namespace platform::http
