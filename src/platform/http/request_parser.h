// The HTTP/1.x request grammar: a request head and a chunked body, parsed
// from bytes the connection has read. The only place that knows Beast.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/http/headers.h"

namespace platform::http {

struct RequestHead {
  std::string method;
  std::string target;
  int version = 11;  // 10 or 11
  Headers headers;
  bool chunked = false;
  std::optional<uint64_t> content_length;  // declared length, when not chunked
  bool keep_alive = true;                  // by version and Connection header
};

enum class ParseStatus {
  kDone,        // the head, or the whole chunked body, is complete
  kNeedMore,    // every byte given was used; more are needed
  kNeedBuffer,  // body bytes wait for room in the output
  kTooLarge,    // the head exceeds its limit
  kBad,         // malformed; error() tells what
};

// One request. Not thread-safe.
class RequestParser {
 public:
  // header_limit bounds the request line and header fields together.
  explicit RequestParser(size_t header_limit);
  ~RequestParser();
  RequestParser(const RequestParser&) = delete;
  RequestParser& operator=(const RequestParser&) = delete;

  // Parses head bytes from data and returns how many it used; the rest
  // (body or the next request) is left to the caller. Once the status is
  // kDone, head() holds the request head.
  size_t ParseHead(std::string_view data, ParseStatus& status);
  const RequestHead& head() const;
  RequestHead& head();

  // Decodes chunked body bytes from data into out; returns how many bytes of
  // data it used and adds the decoded bytes written to out to *copied.
  // kDone once the last chunk and trailer are through.
  size_t ParseChunked(std::string_view data, std::span<char> out, size_t* copied,
                      ParseStatus& status);

  // Whether the whole message (head and any body) is through.
  bool done() const;
  // The last failure in lower case ("bad chunk", "bad method").
  std::string error() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::http
