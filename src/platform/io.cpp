/*
 * Generic Reader and Writer helpers plus an in-memory Pipe. Copy, ReadFull and ReadAll loop over
 * Read, treating a result of zero as the end of input. Pipe is a bounded buffer shared by a
 * writing thread and a reading thread under one mutex: Write blocks while the buffer is full, Read
 * blocks while it is empty, and either side's Close wakes the other.
 */
#include "platform/io.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace platform {

Result<int64_t> Copy(Writer& dst, Reader& src, size_t buffer_size) {
  std::vector<char> buf(buffer_size);
  int64_t total = 0;
  for (;;) {
    auto n = src.Read(buf);
    if (!n) return Fail(n.error());
    // total counts only bytes that were fully written; a failure from either side drops it and
    // returns the error.
    if (*n == 0) return total;
    if (auto s = dst.Write(std::string_view(buf.data(), *n)); !s) return Fail(s.error());
    total += static_cast<int64_t>(*n);
  }
}

Result<size_t> ReadFull(Reader& src, std::span<char> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = src.Read(buf.subspan(got));
    if (!n) return Fail(n.error());
    // The end of input stops the loop early, so a short count rather than an error reports a
    // source shorter than buf.
    if (*n == 0) break;
    got += *n;
  }
  return got;
}

Result<std::string> ReadAll(Reader& src, size_t limit) {
  std::string out;
  char buf[65536];
  for (;;) {
    auto n = src.Read(buf);
    if (!n) return Fail(n.error());
    if (*n == 0) return out;
    // The check runs before appending, so with limit 10, reads of 8 and then 4 bytes fail on the
    // second read instead of returning 12 bytes.
    if (out.size() + *n > limit) return Fail("read limit exceeded", ErrorKind::kTooLarge);
    out.append(buf, *n);
  }
}

Result<size_t> StringReader::Read(std::span<char> buf) {
  // Once pos_ reaches the end, n is 0, which callers treat as end of input.
  size_t n = std::min(buf.size(), data_.size() - pos_);
  std::memcpy(buf.data(), data_.data() + pos_, n);
  pos_ += n;
  return n;
}

Status Pipe::Write(std::string_view data) {
  std::unique_lock lock(mu_);
  while (!data.empty()) {
    // Data larger than capacity_ is written in several rounds, each waiting until the reader has
    // made room.
    cv_.wait(lock, [&] { return read_closed_ || write_closed_ || buf_.size() < capacity_; });
    // A closed read side is checked first so the writer sees the reader's own error when it gave
    // one.
    if (read_closed_) {
      return Fail(read_error_.value_or(Error("io: read/write on closed pipe", ErrorKind::kClosed)));
    }
    if (write_closed_) return Fail(Error("io: read/write on closed pipe", ErrorKind::kClosed));
    size_t n = std::min(data.size(), capacity_ - buf_.size());
    buf_.insert(buf_.end(), data.begin(), data.begin() + static_cast<ptrdiff_t>(n));
    data.remove_prefix(n);
    cv_.notify_all();
  }
  return {};
}

Result<size_t> Pipe::Read(std::span<char> buf) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return read_closed_ || write_closed_ || !buf_.empty(); });
  if (read_closed_) return Fail(Error("io: read/write on closed pipe", ErrorKind::kClosed));
  // Bytes written before the close are still handed out; the write side's close shows only once
  // the buffer is empty.
  if (buf_.empty()) {
    // A close that carried an error reports that error; a plain close reads as end of input.
    if (write_error_) return Fail(*write_error_);
    return size_t{0};
  }
  size_t n = std::min(buf.size(), buf_.size());
  std::copy_n(buf_.begin(), n, buf.begin());
  buf_.erase(buf_.begin(), buf_.begin() + static_cast<ptrdiff_t>(n));
  cv_.notify_all();
  return n;
}

void Pipe::CloseWrite(std::optional<Error> error) {
  std::lock_guard lock(mu_);
  if (write_closed_) return;
  write_closed_ = true;
  write_error_ = std::move(error);
  cv_.notify_all();
}

void Pipe::CloseRead(std::optional<Error> error) {
  std::lock_guard lock(mu_);
  if (read_closed_) return;
  read_closed_ = true;
  read_error_ = std::move(error);
  // Buffered bytes are dropped because nobody will read them, and the notify wakes a writer
  // blocked on a full buffer.
  buf_.clear();
  cv_.notify_all();
}

}  // namespace platform
