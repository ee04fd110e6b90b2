/*
 * Builds the HTTP/3 form of one request and gathers its answer, apart from the QUIC connection
 * that carries them. RequestHead keeps the field strings in fields_, and nva_ holds pointers into
 * them, so its fields() are valid only while it lives. OutgoingBody hands nghttp3 chunks read from
 * the request body and keeps each one until Acknowledge reports its bytes. Provide and Acknowledge
 * share waiting_, so a refused stream is resumed only once room frees up. IncomingAnswer expects
 * BeginHeaders, then Field for each field, then EndHeaders for each section, and AddBody only
 * after that.
 */
#include "platform/http/h3/client_message.h"

#include <algorithm>

#include "platform/base/strings.h"
#include "platform/http/handler.h"

namespace platform::http::h3 {
namespace {

// Connection-specific fields: HTTP/3 forbids them, a peer would refuse the
// request.
bool IsConnectionHeader(std::string_view name) {
  // Names are compared without regard to case, so "keep-alive" or "te" match too.
  for (std::string_view n : {"Connection", "Keep-Alive", "Proxy-Connection", "Upgrade", "TE"}) {
    if (EqualFoldASCII(name, n)) return true;
  }
  return false;
}

// The nghttp3_nv points at the strings' bytes without copying them, so they must outlive the
// result and must not move while it is used.
nghttp3_nv Field(const std::string& name, const std::string& value) {
  return nghttp3_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(),
                    value.size(), NGHTTP3_NV_FLAG_NONE};
}

// HTTP/3 counts a field as its name, its value and 32 bytes.
constexpr size_t kFieldOverhead = 32;

}  // namespace

// HEAD never sends a body, even with one present. POST, PUT and PATCH count as sending one even
// when empty, e.g. a PUT with no body gives true and a GET with no body false.
bool SendsBody(const HttpRequest& request, const RequestBodySource& body) {
  const std::string& m = request.method;
  if (m == "HEAD") return false;
  return body.present() || m == "POST" || m == "PUT" || m == "PATCH";
}

RequestHead::RequestHead(const HttpRequest& request, const net::URL& url,
                         const RequestBodySource& body) {
  // Pseudo-header fields are added before any regular field, in this order.
  fields_.emplace_back(":method", request.method);
  fields_.emplace_back(":scheme", url.scheme);
  fields_.emplace_back(":authority", url.HostPort());
  fields_.emplace_back(":path", WireTarget(request.url));
  for (const auto& [name, value] : request.headers.fields()) {
    if (IsTransportHeader(name) || IsConnectionHeader(name)) continue;
    // Names are lowered because HTTP/3 rejects field names in upper case.
    fields_.emplace_back(ToLowerASCII(name), value);
  }
  // A negative declared() means the length is unknown, so no content-length is sent and the body
  // ends with the stream.
  if (SendsBody(request, body) && body.declared() >= 0) {
    fields_.emplace_back("content-length", std::to_string(body.declared()));
  }
  // nva_ is filled only once fields_ is complete, because growing fields_ later could reallocate
  // it and move the strings nva_ points into.
  nva_.reserve(fields_.size());
  for (const auto& [name, value] : fields_) nva_.push_back(Field(name, value));
}

nghttp3_ssize OutgoingBody::Provide(nghttp3_vec* vec, size_t veccnt, uint32_t* flags) {
  if (veccnt == 0) return 0;
  // Back-pressure: with kMaxUnacked bytes (32 chunks of 64 KiB) still unacknowledged, nothing is
  // read, and waiting_ lets Acknowledge say when to resume.
  if (unacked_ >= kMaxUnacked) {
    waiting_ = true;
    return NGHTTP3_ERR_WOULDBLOCK;
  }
  // Each chunk gets its own buffer, because nghttp3 keeps pointing at the bytes until they are
  // acknowledged, and reusing one buffer would overwrite them.
  std::vector<uint8_t> chunk(kChunk);
  auto n = source_.Read(std::span<char>(reinterpret_cast<char*>(chunk.data()), chunk.size()));
  if (!n) {
    error_ = n.error();
    return NGHTTP3_ERR_CALLBACK_FAILURE;
  }
  int64_t declared = source_.declared();
  // EOF is also set as soon as the declared length is reached, so the last chunk carries it, e.g.
  // declared 100 and a read of 100 bytes return one vec with EOF.
  if (*n == 0 || (declared >= 0 && source_.sent() == declared)) *flags |= NGHTTP3_DATA_FLAG_EOF;
  if (*n == 0) return 0;
  chunk.resize(*n);
  unacked_ += *n;
  chunks_.push_back(std::move(chunk));
  // The vec points into the deque's newest vector, whose buffer does not move while later chunks
  // are pushed.
  vec[0] = nghttp3_vec{chunks_.back().data(), chunks_.back().size()};
  return 1;
}

bool OutgoingBody::Acknowledge(uint64_t n) {
  // This is clamped so an acknowledgement larger than what is held cannot wrap unacked_.
  unacked_ -= static_cast<size_t>(std::min<uint64_t>(n, unacked_));
  // Bytes are taken from the oldest chunk first, e.g. chunks of 64 KiB and 10 KiB with n = 70 KiB
  // drop the first and leave front_acked_ at 6 KiB.
  while (n > 0 && !chunks_.empty()) {
    size_t left = chunks_.front().size() - front_acked_;
    if (n < left) {
      front_acked_ += static_cast<size_t>(n);
      break;
    }
    n -= left;
    chunks_.pop_front();
    front_acked_ = 0;
  }
  // This is true only when leaving the waiting state, so the stream is resumed once per refusal.
  bool resume = waiting_ && unacked_ < kMaxUnacked;
  if (resume) waiting_ = false;
  return resume;
}

void IncomingAnswer::BeginHeaders() {
  // Each section starts afresh, so an interim 1xx section's size and fields do not count against
  // the final one.
  header_bytes_ = 0;
  status_ = 0;
  fields_ = Headers();
}

Status IncomingAnswer::Field(std::string_view name, std::string_view value) {
  // Example: "content-type" and "text/html" add 12 + 9 + 32 = 53 bytes.
  header_bytes_ += name.size() + value.size() + kFieldOverhead;
  if (header_bytes_ > max_header_bytes_) {
    return Fail("http3: answer header section larger than " + std::to_string(max_header_bytes_) +
                    " bytes",
                ErrorKind::kTooLarge);
  }
  if (name == ":status") {
    auto code = ParseInt64(value);
    // "200" passes, while "99", "1000" and any three characters below 100 fail.
    if (value.size() != 3 || !code || *code < 100) {
      return Fail("http3: malformed status " + Quote(value), ErrorKind::kInvalid);
    }
    status_ = static_cast<int>(*code);
  } else if (!name.starts_with(':')) {
    fields_.Add(name, value);
  }
  return {};
}

Status IncomingAnswer::EndHeaders() {
  // A status_ of 0 means this section had no :status, since BeginHeaders resets it.
  if (status_ == 0) return Fail("malformed HTTP response", ErrorKind::kInvalid);
  // An interim answer leaves headers_done_ false and response_ untouched.
  if (status_ < 200) return {};  // interim: the final answer follows
  response_.status_code = status_;
  response_.status = std::to_string(status_);
  if (std::string_view text = StatusText(status_); !text.empty()) {
    response_.status += " ";
    response_.status += text;
  }
  response_.proto = "HTTP/3.0";
  response_.headers = std::move(fields_);
  headers_done_ = true;
  return {};
}

bool IncomingAnswer::AddBody(std::string_view data) {
  // room is what max_body_ still allows, kept at zero once the limit is passed, e.g. max 100 with
  // 90 kept and 20 arriving appends 10 and marks the answer truncated.
  size_t room = max_body_ - std::min(max_body_, response_.body.size());
  if (data.size() > room) {
    response_.body.append(data.substr(0, room));
    response_.body_truncated = true;
    return false;
  }
  response_.body.append(data);
  return true;
}

}  // namespace platform::http::h3
