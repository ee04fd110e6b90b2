/*
 * Turns a handler's writes into HTTP/1.x bytes for a ResponseSink. Every write passes
 * AnswerState's checks first. The writer holds up to 32 KiB, and only when more arrives or the
 * handler flushes does it build the head, pick the framing and hand the pieces to the blocking
 * Send. Finish, called after the handler returns, builds what is left and passes it with the
 * keep-alive decision to the sink's non-blocking Finish. If nothing was sent yet, that is the
 * whole answer with a Content-Length; if the answer is chunked, it ends with the last chunk. A
 * failed send is stored, and every later call returns it.
 */
#include "platform/http/response_writer.h"

#include <algorithm>
#include <ctime>
#include <vector>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "platform/base/strings.h"

namespace platform::http {
namespace {

constexpr size_t kResponseBuffer = 32 << 10;  // answers up to this get a Content-Length

// Chunk sizes are lowercase hex: 300 bytes gives "12c\r\n".
std::string ChunkHead(size_t n) { return fmt::format("{:x}\r\n", n); }

}  // namespace

std::string HttpDate() {
  // The Date text is cached per thread and rebuilt at most once per second; the empty check covers
  // the first call.
  thread_local std::time_t last = 0;
  thread_local std::string text;
  std::time_t now = std::time(nullptr);
  if (now != last || text.empty()) {
    text = fmt::format("{:%a, %d %b %Y %H:%M:%S} GMT", fmt::gmtime(now));
    last = now;
  }
  return text;
}

void AnswerState::WriteHeader(int code) {
  if (wrote_header) return;
  wrote_header = true;
  // Codes outside 200–999 become 500, for example 99 or 1000.
  status = (code >= 200 && code <= 999) ? code : 500;
  body_allowed = status != 204 && status != 304;
  std::string cl = headers.Get("Content-Length");
  if (!cl.empty()) {
    auto n = ParseInt64(TrimSpace(cl));
    // The length is parsed after trimming spaces. A negative or unparsable value is removed, so it
    // cannot steer framing later.
    if (n && *n >= 0) {
      declared = *n;
    } else {
      headers.Del("Content-Length");
    }
  }
}

Status AnswerState::Admit(size_t n) {
  if (!wrote_header) WriteHeader(200);
  if (!body_allowed) {
    return Fail("http: request method or response status code does not allow body",
                ErrorKind::kInvalid);
  }
  // With declared 10, written 8 and n 3, the write is refused and written stays at 8.
  if (declared && written + static_cast<int64_t>(n) > *declared) {
    return Fail("http: wrote more than the declared Content-Length", ErrorKind::kInvalid);
  }
  written += static_cast<int64_t>(n);
  return {};
}

Status Http1ResponseWriter::Write(std::string_view data) {
  if (failed_) return Fail(*failed_);
  if (auto s = answer_.Admit(data.size()); !s) return s;
  // A HEAD answer counts its bytes for the length checks but never sends them.
  if (head_) return {};
  // With 30 KiB buffered, another 4 KiB would exceed 32 KiB, so Emit sends the buffer and data
  // together.
  if (buf_.size() + data.size() <= kResponseBuffer) {
    buf_.append(data);
    return {};
  }
  return Emit(data);
}

Status Http1ResponseWriter::Flush() {
  if (failed_) return Fail(*failed_);
  if (!answer_.wrote_header) answer_.WriteHeader(200);
  // Before the first send, a flush sends the head even with an empty buffer; after it, an empty
  // buffer sends nothing.
  if (committed_ && buf_.empty()) return {};
  return Emit({});
}

void Http1ResponseWriter::Finish(bool ok) {
  // After a throw or a failed send nothing more is written, and the connection is not kept.
  if (!ok || failed_) {
    sink_.Finish({}, false);
    return;
  }
  if (!answer_.wrote_header) answer_.WriteHeader(200);
  std::string tail;
  bool send_body = !head_ && answer_.body_allowed;
  if (!committed_) {
    // finishing_ lets ChooseFraming give a Content-Length equal to every byte written, since the
    // whole answer is in hand.
    finishing_ = true;
    tail = BuildHead();
    committed_ = true;
    if (send_body) tail += buf_;
  } else if (send_body && framing_ == Framing::kChunked) {
    if (!buf_.empty()) tail += ChunkHead(buf_.size()) + buf_ + "\r\n";
    tail += "0\r\n\r\n";
  } else if (send_body) {
    tail = std::move(buf_);
  }
  // If fewer bytes than declared were sent, the peer would still be waiting for the rest, so the
  // connection is closed.
  if (send_body && answer_.declared && answer_.written < *answer_.declared) {
    keep_alive_ = false;
  }
  sink_.Finish(std::move(tail), keep_alive_);
}

// Fixes how the body is delimited, and whether the connection stays open.
void Http1ResponseWriter::ChooseFraming() {
  // Any Transfer-Encoding set by the handler is removed; only the chunked branch below sets one.
  answer_.headers.Del("Transfer-Encoding");
  if (!answer_.body_allowed) {
    answer_.headers.Del("Content-Length");
    framing_ = Framing::kNone;
  } else if (answer_.declared) {
    framing_ = Framing::kFixed;
  } else if (finishing_) {
    framing_ = Framing::kFixed;
    // A HEAD answer that wrote nothing gets no Content-Length, so it does not claim a length of 0.
    if (!head_ || answer_.written > 0) {
      answer_.headers.Set("Content-Length", std::to_string(answer_.written));
    }
  } else if (head_) {
    framing_ = Framing::kNone;
  } else if (version_ >= 11) {
    framing_ = Framing::kChunked;
    answer_.headers.Set("Transfer-Encoding", "chunked");
  } else {
    // An HTTP/1.0 answer of unknown length can only end by closing the connection.
    framing_ = Framing::kUntilClose;
    keep_alive_ = false;
  }
}

// The status line and header block.
std::string Http1ResponseWriter::BuildHead() {
  ChooseFraming();
  for (const auto& v : answer_.headers.Values("Connection")) {
    // Any Connection value that contains "close" turns keep-alive off. The header is then replaced
    // with the writer's own value.
    if (ToLowerASCII(v).find("close") != std::string::npos) keep_alive_ = false;
  }
  if (shutting_.load()) keep_alive_ = false;
  answer_.headers.Del("Connection");
  if (!keep_alive_) {
    answer_.headers.Set("Connection", "close");
  } else if (version_ < 11) {
    answer_.headers.Set("Connection", "keep-alive");
  }
  if (!answer_.headers.Has("Date")) answer_.headers.Set("Date", HttpDate());

  const int status = answer_.status;
  std::string_view text = StatusText(status);
  std::string head = fmt::format("HTTP/1.{} {} {}\r\n", version_ >= 11 ? 1 : 0, status,
                                 text.empty() ? "status code " + std::to_string(status) : text);
  for (const auto& [name, value] : answer_.headers.fields()) {
    // Field names that are not tokens are skipped. CR and LF in values become spaces, so a value
    // cannot start a new header line.
    if (!IsToken(name)) continue;
    head += name;
    head += ": ";
    for (char c : value) head.push_back(c == '\r' || c == '\n' ? ' ' : c);
    head += "\r\n";
  }
  head += "\r\n";
  return head;
}

// Sends the head (first time), the buffered bytes and extra.
Status Http1ResponseWriter::Emit(std::string_view extra) {
  std::string head;
  if (!committed_) {
    head = BuildHead();
    committed_ = true;
  }
  std::vector<std::string_view> pieces;
  if (!head.empty()) pieces.emplace_back(head);
  size_t body = buf_.size() + extra.size();
  std::string chunk_head;
  // The head can go out alone: no body bytes are sent for HEAD, for kNone framing or when there is
  // nothing to send.
  bool send_body = body > 0 && !head_ && framing_ != Framing::kNone;
  if (send_body && framing_ == Framing::kChunked) {
    chunk_head = ChunkHead(body);
    pieces.emplace_back(chunk_head);
  }
  if (send_body) {
    if (!buf_.empty()) pieces.emplace_back(buf_);
    if (!extra.empty()) pieces.emplace_back(extra);
    if (framing_ == Framing::kChunked) pieces.emplace_back("\r\n");
  }
  Status s = pieces.empty() ? Status{} : sink_.Send(pieces);
  // The buffer is cleared even when sending fails; failed_ then refuses every later write.
  buf_.clear();
  if (!s) failed_ = s.error();
  return s;
}

}  // namespace platform::http
