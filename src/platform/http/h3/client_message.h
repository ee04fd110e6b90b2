// The request and the answer of one HTTP/3 exchange, apart from the QUIC
// connection that carries them: the request's header fields in HTTP/3 form,
// its body held until the peer acknowledges it, and the answer gathered
// within its limits. Internal to the HTTP/3 client.
#pragma once

#include <nghttp3/nghttp3.h>

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/error.h"
#include "platform/http/client.h"
#include "platform/http/outgoing.h"
#include "platform/net/url.h"

namespace platform::http::h3 {

// Request header fields as HTTP/3 sends them: the pseudo-header fields
// first, names in lower case, content-length when a length is declared, and
// none of the fields a transport writes itself or that HTTP/3 forbids
// (Connection and its kin).
class RequestHead {
 public:
  RequestHead(const HttpRequest& request, const net::URL& url, const RequestBodySource& body);
  RequestHead(const RequestHead&) = delete;
  RequestHead& operator=(const RequestHead&) = delete;
  // Valid while this object lives.
  const std::vector<nghttp3_nv>& fields() const { return nva_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
  std::vector<nghttp3_nv> nva_;
};

// Whether a request with this method sends a body and a declared length.
bool SendsBody(const HttpRequest& request, const RequestBodySource& body);

// The request body as nghttp3 pulls it: read in chunks from the request,
// each kept until the peer has acknowledged it, with at most kMaxUnacked
// bytes held at once.
class OutgoingBody {
 public:
  static constexpr size_t kChunk = 64 * 1024;
  static constexpr size_t kMaxUnacked = 2 * 1024 * 1024;

  explicit OutgoingBody(const HttpRequest& request) : source_(request) {}
  const RequestBodySource& source() const { return source_; }

  // nghttp3's read_data: the next chunk in vec[0] (1), none and
  // NGHTTP3_DATA_FLAG_EOF at the end (0), NGHTTP3_ERR_WOULDBLOCK while
  // kMaxUnacked bytes wait for acknowledgement, or
  // NGHTTP3_ERR_CALLBACK_FAILURE when the request body fails (see error()).
  nghttp3_ssize Provide(nghttp3_vec* vec, size_t veccnt, uint32_t* flags);
  // n more bytes acknowledged. True when Provide had refused for want of
  // room and now has some: the stream is to be resumed.
  bool Acknowledge(uint64_t n);
  // Why the body failed, if it did.
  const std::optional<Error>& error() const { return error_; }

 private:
  RequestBodySource source_;
  std::deque<std::vector<uint8_t>> chunks_;  // not yet acknowledged, oldest first
  size_t front_acked_ = 0;                   // acknowledged bytes of chunks_.front()
  size_t unacked_ = 0;
  bool waiting_ = false;  // Provide refused for want of room
  std::optional<Error> error_;
};

// The answer as it arrives: header sections (an interim 1xx one is
// replaced by the next), then the body up to a limit.
class IncomingAnswer {
 public:
  IncomingAnswer(size_t max_header_bytes, size_t max_body)
      : max_header_bytes_(max_header_bytes), max_body_(max_body) {}

  void BeginHeaders();
  // One field; fails when the section grows past its limit (kTooLarge) or
  // :status is not a three-digit code.
  Status Field(std::string_view name, std::string_view value);
  // The end of a section; fails when it had no :status.
  Status EndHeaders();
  // Body bytes; false once the limit is reached: what fits is kept and the
  // answer is marked truncated.
  bool AddBody(std::string_view data);

  bool headers_done() const { return headers_done_; }
  bool truncated() const { return response_.body_truncated; }
  HttpResponse Take() { return std::move(response_); }

 private:
  size_t max_header_bytes_;
  size_t max_body_;
  size_t header_bytes_ = 0;
  int status_ = 0;
  Headers fields_;
  bool headers_done_ = false;
  HttpResponse response_;
};

}  // namespace platform::http::h3
