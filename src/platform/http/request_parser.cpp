/*
 * Adapts Beast's basic_parser to RequestParser. Impl overrides Beast's callbacks so that the
 * request line and fields go into a RequestHead, and chunk payload is copied into a span the
 * caller supplies. ParseHead feeds bytes until the header is done, then copies the chunked,
 * keep-alive and length facts into the head. ParseChunked points the output at the caller's
 * buffer, turns on eager parsing and feeds the buffered bytes. Put maps Beast's error codes to
 * ParseStatus, and error() reports the last failure that was mapped to kBad.
 */
#include "platform/http/request_parser.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include "platform/base/strings.h"

namespace platform::http {
namespace {

namespace beast = boost::beast;
namespace bhttp = beast::http;
using error_code = boost::system::error_code;

// Converts the view without copying, so the result points at the same bytes as s.
std::string_view SV(beast::string_view s) { return {s.data(), s.size()}; }

}  // namespace

// Beast's grammar with our own storage: fields go straight into Headers, and
// chunk data straight into the reader's buffer.
struct RequestParser::Impl final : bhttp::basic_parser<true> {
  RequestHead head;
  // ParseChunked resets out and copied before each put, so they only describe the current call.
  std::span<char> out;  // where chunk data goes
  size_t copied = 0;
  // Only errors that Put maps to kBad are stored here, so error() describes the last malformed
  // input.
  error_code last;

  void on_request_impl(bhttp::verb, beast::string_view method, beast::string_view target,
                       int version, error_code&) override {
    head.method = std::string(SV(method));
    head.target = std::string(SV(target));
    head.version = version;
  }
  void on_response_impl(int, beast::string_view, int, error_code& ec) override {
    ec = bhttp::error::bad_method;  // never a response here
  }
  void on_field_impl(bhttp::field, beast::string_view name, beast::string_view value,
                     error_code&) override {
    head.headers.Add(SV(name), SV(value));
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<uint64_t>&, error_code&) override {}
  size_t on_body_impl(beast::string_view body, error_code&) override {
    return body.size();  // fixed-length bodies are read without the parser
  }
  void on_chunk_header_impl(uint64_t, beast::string_view, error_code&) override {}
  size_t on_chunk_body_impl(uint64_t, beast::string_view body, error_code& ec) override {
    // When out fills up before the chunk ends, need_buffer stops Beast with the rest of the chunk
    // unconsumed, and returning n lets it resume at that byte. For example, a 10-byte chunk with 4
    // bytes of room copies 4, and the next call continues with the remaining 6.
    size_t n = std::min(body.size(), out.size());
    std::memcpy(out.data(), body.data(), n);
    out = out.subspan(n);
    copied += n;
    if (n < body.size()) ec = bhttp::error::need_buffer;
    return n;
  }
  void on_finish_impl(error_code&) override {}

  size_t Put(std::string_view data, ParseStatus& status) {
    // Nothing to parse: the parser would read the empty buffer's null start.
    if (data.empty()) {
      status = ParseStatus::kNeedMore;
      return 0;
    }
    error_code ec;
    size_t used = put(boost::asio::const_buffer(data.data(), data.size()), ec);
    // need_more means every byte was used, and need_buffer means the output span is full. Any
    // other error except the header limit is kept for error().
    if (ec == bhttp::error::need_more) {
      status = ParseStatus::kNeedMore;
    } else if (ec == bhttp::error::need_buffer) {
      status = ParseStatus::kNeedBuffer;
    } else if (ec == bhttp::error::header_limit) {
      status = ParseStatus::kTooLarge;
    } else if (ec) {
      last = ec;
      status = ParseStatus::kBad;
    } else {
      status = ParseStatus::kNeedMore;  // the caller tells a finished part
    }
    return used;
  }
};

RequestParser::RequestParser(size_t header_limit) : impl_(std::make_unique<Impl>()) {
  // Beast's header limit is 32 bits, so larger limits are clamped. For example, SIZE_MAX becomes
  // 4294967295.
  impl_->header_limit(static_cast<uint32_t>(
      std::min<size_t>(header_limit, std::numeric_limits<uint32_t>::max())));
  // Beast 1.74 mishandles boost::none here; the real limits are the handlers'.
  impl_->body_limit(std::numeric_limits<uint64_t>::max());
}

RequestParser::~RequestParser() = default;

size_t RequestParser::ParseHead(std::string_view data, ParseStatus& status) {
  size_t used = impl_->Put(data, status);
  // Put reports a clean put as kNeedMore, so the header being done is what turns the status into
  // kDone.
  if (status == ParseStatus::kNeedMore && impl_->is_header_done()) status = ParseStatus::kDone;
  if (status == ParseStatus::kDone) {
    RequestHead& h = impl_->head;
    h.chunked = impl_->chunked();
    h.keep_alive = impl_->keep_alive();
    auto length = impl_->content_length();
    // content_length is left unset when the request declares none.
    if (length) h.content_length = *length;
  }
  return used;
}

const RequestHead& RequestParser::head() const { return impl_->head; }
RequestHead& RequestParser::head() { return impl_->head; }

size_t RequestParser::ParseChunked(std::string_view data, std::span<char> out, size_t* copied,
                                   ParseStatus& status) {
  // The output span and count are reset here, so chunk data from an earlier call never counts
  // toward this one.
  impl_->out = out;
  impl_->copied = 0;
  impl_->eager(true);  // through as many chunks as data and out allow
  size_t used = impl_->Put(data, status);
  // A finished message overrides whatever Put reported, kNeedBuffer included.
  if (impl_->is_done()) status = ParseStatus::kDone;
  *copied += impl_->copied;
  return used;
}

bool RequestParser::done() const { return impl_->is_done(); }

// The message text comes from the stored Beast error code.
std::string RequestParser::error() const { return ToLowerASCII(impl_->last.message()); }

}  // namespace platform::http
