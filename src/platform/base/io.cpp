/*
 * Implements the stream helpers and adapters declared beside the Reader and Writer interfaces.
 * Copy, ReadFull, ReadAll and ReadAtMost drive a Reader in a loop until a zero-byte read or a
 * failure, and pass any failure on unchanged; ReadAtMost gets its bound by putting a LimitReader
 * under ReadAll. LimitReader counts a budget down, while SectionReader advances its own offset
 * through positioned reads. Pipe joins one writing and one reading thread through a ring buffer
 * guarded by one mutex and two condition variables.
 */
#include "platform/base/io.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace platform {

Result<int64_t> Copy(Writer& dst, Reader& src, size_t buffer_size) {
  constexpr size_t kFirstBuffer = 16 << 10;
  // The first buffer is at most 16 KiB even when buffer_size is larger, and a buffer_size of 0
  // still gets a one-byte buffer.
  size_t size = std::clamp<size_t>(buffer_size, 1, kFirstBuffer);
  auto buf = std::make_unique_for_overwrite<char[]>(size);
  int64_t total = 0;
  for (;;) {
    auto n = src.Read(std::span<char>(buf.get(), size));
    if (!n) return Fail(n.error());
    if (*n == 0) return total;
    if (auto s = dst.Write(std::string_view(buf.get(), *n)); !s) return Fail(s.error());
    total += static_cast<int64_t>(*n);
    // Grows only after a read that filled the buffer, doubling up to buffer_size: with the default
    // 1 MiB the sizes run 16, 32, 64 and so on to 1024 KiB. Replacing the buffer loses nothing,
    // since its bytes were already written.
    if (*n == size && size < buffer_size) {
      size = std::min(size * 2, buffer_size);
      buf = std::make_unique_for_overwrite<char[]>(size);
    }
  }
}

Result<size_t> ReadFull(Reader& src, std::span<char> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = src.Read(buf.subspan(got));
    if (!n) return Fail(n.error());
    // A zero read before buf is full means the stream ended, so the short count is returned rather
    // than an error.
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
    // Checked before appending, so out never grows past limit; a stream of exactly limit bytes
    // succeeds.
    if (out.size() + *n > limit) return Fail("read limit exceeded", ErrorKind::kTooLarge);
    out.append(buf, *n);
  }
}

Result<size_t> StringReader::Read(std::span<char> buf) {
  // pos_ never passes data_.size(), so the subtraction cannot wrap; at the end n is 0, which
  // reports the end of the stream.
  size_t n = std::min(buf.size(), data_.size() - pos_);
  std::memcpy(buf.data(), data_.data() + pos_, n);
  pos_ += n;
  return n;
}

Result<std::string> ReadAtMost(Reader& src, size_t n) {
  // Sizes above INT64_MAX are capped so that the signed budget stays positive.
  LimitReader limited(src, static_cast<int64_t>(std::min<size_t>(n, INT64_MAX)));
  return ReadAll(limited);
}

Result<size_t> LimitReader::Read(std::span<char> buf) {
  // Once the budget is spent, src is not read again, so the bytes after the limit stay unread.
  if (left_ <= 0) return size_t{0};
  // Trims the request to the budget: with 10 bytes left and a 4096-byte buffer, only 10 are asked
  // for.
  if (static_cast<uint64_t>(buf.size()) > static_cast<uint64_t>(left_)) {
    buf = buf.first(static_cast<size_t>(left_));
  }
  auto n = src_.Read(buf);
  if (n) left_ -= static_cast<int64_t>(*n);
  return n;
}

Result<size_t> SectionReader::Read(std::span<char> buf) {
  // An empty buf returns 0 without calling ReadAt.
  if (pos_ >= end_ || buf.empty()) return size_t{0};
  if (static_cast<uint64_t>(buf.size()) > static_cast<uint64_t>(end_ - pos_)) {
    buf = buf.first(static_cast<size_t>(end_ - pos_));
  }
  auto n = src_.ReadAt(buf, pos_);
  // Only pos_ moves, so after a short ReadAt the rest of the range is asked for on the next call.
  if (n) pos_ += static_cast<int64_t>(*n);
  return n;
}

// The pipe is a ring buffer. Each side reserves its region under the lock,
// copies with the lock released (the writer into free space, the reader out
// of published bytes, so the regions never overlap) and publishes the copy
// under the lock again; a close during a copy wins over the copy.
namespace {
constexpr size_t kPipeSlice = 256 << 10;  // bytes per copy, so the other side starts early
}

Pipe::Pipe(size_t capacity)
    : buf_(std::make_unique_for_overwrite<char[]>(std::max<size_t>(capacity, 1))),
      capacity_(std::max<size_t>(capacity, 1)) {}

Status Pipe::Write(std::string_view data) {
  std::unique_lock lock(mu_);
  // When the reader closed with an error, the writer gets that error; otherwise it gets a kClosed
  // error.
  auto closed = [&]() -> Status {
    if (read_closed_) {
      return Fail(read_error_.value_or(Error("io: read/write on closed pipe", ErrorKind::kClosed)));
    }
    return Fail(Error("io: read/write on closed pipe", ErrorKind::kClosed));
  };
  while (!data.empty()) {
    writable_.wait(lock, [&] {
      return read_closed_ || write_closed_ || (!writing_ && size_ < capacity_);
    });
    if (read_closed_ || write_closed_) return closed();
    // Copies at most one slice, bounded by the free space and kPipeSlice, and publishes it before
    // the next, so the reader can start on the first slice while later ones are copied.
    size_t n = std::min({data.size(), capacity_ - size_, kPipeSlice});
    // The free region starts right after the unread bytes: capacity 8, head 6 and size 3 give tail
    // 1.
    size_t tail = (head_ + size_) % capacity_;
    // writing_ admits one copy at a time, so a second writer cannot reserve the same tail.
    writing_ = true;
    lock.unlock();
    size_t first = std::min(n, capacity_ - tail);
    std::memcpy(buf_.get() + tail, data.data(), first);
    // The second copy covers the wrap to the start of the ring and copies nothing when the slice
    // fits before the end.
    std::memcpy(buf_.get(), data.data() + first, n - first);
    lock.lock();
    writing_ = false;
    writable_.notify_all();  // a second writer may wait for its turn
    // A close during the copy discards the slice: size_ is not advanced, so the reader never sees
    // it.
    if (read_closed_ || write_closed_) return closed();
    size_ += n;
    data.remove_prefix(n);
    readable_.notify_all();
  }
  return {};
}

Result<size_t> Pipe::Read(std::span<char> buf) {
  std::unique_lock lock(mu_);
  // Waits for another reader's copy to end before looking at size_, so two reads never take the
  // same bytes.
  readable_.wait(lock, [&] { return read_closed_ || (!reading_ && (write_closed_ || size_ > 0)); });
  if (read_closed_) return Fail(Error("io: read/write on closed pipe", ErrorKind::kClosed));
  // Published bytes are served before the end is reported, even after CloseWrite.
  if (size_ == 0) {
    if (write_error_) return Fail(*write_error_);
    return size_t{0};
  }
  size_t n = std::min({buf.size(), size_, kPipeSlice});
  size_t from = head_;
  reading_ = true;
  lock.unlock();
  size_t first = std::min(n, capacity_ - from);
  std::memcpy(buf.data(), buf_.get() + from, first);
  std::memcpy(buf.data() + first, buf_.get(), n - first);
  lock.lock();
  reading_ = false;
  readable_.notify_all();
  if (read_closed_) return Fail(Error("io: read/write on closed pipe", ErrorKind::kClosed));
  head_ = (head_ + n) % capacity_;
  size_ -= n;
  writable_.notify_all();
  return n;
}

void Pipe::CloseWrite(std::optional<Error> error) {
  std::lock_guard lock(mu_);
  if (write_closed_) return;
  write_closed_ = true;
  write_error_ = std::move(error);
  readable_.notify_all();
  writable_.notify_all();
}

void Pipe::CloseRead(std::optional<Error> error) {
  std::lock_guard lock(mu_);
  if (read_closed_) return;
  read_closed_ = true;
  read_error_ = std::move(error);
  // Dropping the unread bytes empties the ring; a reader in the middle of a copy finds
  // read_closed_ when it relocks and fails.
  head_ = 0;
  size_ = 0;
  readable_.notify_all();
  writable_.notify_all();
}

}  // namespace platform
