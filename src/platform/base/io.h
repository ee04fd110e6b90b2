// Byte streams: the one reader and writer interface that files, pipes, HTTP
// bodies, multipart parts and zip members all speak.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace platform {

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads at most buf.size() bytes, blocking until at least one is there;
  // 0 means the end of the stream.
  virtual Result<size_t> Read(std::span<char> buf) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of data or fails.
  virtual Status Write(std::string_view data) = 0;
};

// Positioned reads: several readers can read one source at once, since no
// read moves a shared position. Implementations allow concurrent ReadAt calls.
class ReaderAt {
 public:
  virtual ~ReaderAt() = default;
  // Reads at most buf.size() bytes starting at offset; fewer only at the end
  // of the source or for a transient short read, 0 at or past the end.
  virtual Result<size_t> ReadAt(std::span<char> buf, int64_t offset) = 0;
};

// A stream over bytes [offset, offset + length) of src, read from the start
// of the range with positioned reads; nothing is buffered. It ends after
// length bytes, or earlier when src does. Cheap to make: a fresh one per
// attempt re-reads the range.
class SectionReader : public Reader {
 public:
  SectionReader(ReaderAt& src, int64_t offset, int64_t length)
      : src_(src), pos_(offset), end_(offset + length) {}
  Result<size_t> Read(std::span<char> buf) override;

 private:
  ReaderAt& src_;
  int64_t pos_;
  int64_t end_;
};

// Copies src to dst until the end of src; returns the bytes copied. The
// buffer starts at 16 KiB and doubles, up to buffer_size, each time a read
// fills it, so a slow source costs little memory and a fast one moves in
// large pieces.
Result<int64_t> Copy(Writer& dst, Reader& src, size_t buffer_size = 1 << 20);
// Reads until buf is full or the stream ends; returns the bytes read.
Result<size_t> ReadFull(Reader& src, std::span<char> buf);
// Reads the whole stream, failing with kTooLarge past limit bytes.
Result<std::string> ReadAll(Reader& src, size_t limit = SIZE_MAX);
// Reads at most n bytes: the first n bytes, or all when the stream is
// shorter. What follows is left unread.
Result<std::string> ReadAtMost(Reader& src, size_t n);

// Passes on at most n bytes of src, then reports the end of the stream as if
// src had ended there; what follows in src is left unread.
class LimitReader : public Reader {
 public:
  LimitReader(Reader& src, int64_t n) : src_(src), left_(n) {}
  Result<size_t> Read(std::span<char> buf) override;

 private:
  Reader& src_;
  int64_t left_;
};

// A byte count that several threads add to, for progress reports: after
// each addition fn gets the running total. Reports never overlap, so totals
// reach fn in increasing order. With an empty fn, Add does nothing.
class ProgressTotal {
 public:
  explicit ProgressTotal(std::function<void(int64_t total)> fn) : fn_(std::move(fn)) {}
  void Add(int64_t n) {
    if (!fn_) return;
    std::lock_guard lock(mu_);
    total_ += n;
    fn_(total_);
  }

 private:
  std::function<void(int64_t)> fn_;
  std::mutex mu_;
  int64_t total_ = 0;
};

// Reads src and adds what it reads to total (when not null).
class ProgressReader : public Reader {
 public:
  ProgressReader(Reader& src, ProgressTotal* total) : src_(src), total_(total) {}
  Result<size_t> Read(std::span<char> buf) override {
    auto n = src_.Read(buf);
    if (n && total_) total_->Add(static_cast<int64_t>(*n));
    return n;
  }

 private:
  Reader& src_;
  ProgressTotal* total_;
};

class StringReader : public Reader {
 public:
  explicit StringReader(std::string data) : data_(std::move(data)) {}
  Result<size_t> Read(std::span<char> buf) override;

 private:
  std::string data_;
  size_t pos_ = 0;
};

class StringWriter : public Writer {
 public:
  Status Write(std::string_view data) override {
    data_.append(data);
    return {};
  }
  const std::string& data() const { return data_; }

 private:
  std::string data_;
};

// Discards everything; counts the bytes.
class DiscardWriter : public Writer {
 public:
  Status Write(std::string_view data) override {
    bytes_ += static_cast<int64_t>(data.size());
    return {};
  }
  int64_t bytes() const { return bytes_; }

 private:
  int64_t bytes_ = 0;
};

// An in-memory pipe between one writing and one reading thread, with a
// bounded buffer so a fast writer waits for the reader. Either side may close
// with an error, which the other side then gets; the reader sees a clean end
// after CloseWrite() without error.
class Pipe {
 public:
  explicit Pipe(size_t capacity = 4 << 20);
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  Status Write(std::string_view data);
  Result<size_t> Read(std::span<char> buf);
  // Ends the writing side; the reader gets error (or a clean end for none).
  void CloseWrite(std::optional<Error> error = std::nullopt);
  // Ends the reading side; later writes fail with error (or "io: read/write
  // on closed pipe").
  void CloseRead(std::optional<Error> error = std::nullopt);

  // Adapters for APIs that take a Reader or a Writer.
  Reader& reader() { return reader_; }
  Writer& writer() { return writer_; }

 private:
  struct ReaderEnd : Reader {
    explicit ReaderEnd(Pipe* pipe) : p(pipe) {}
    Result<size_t> Read(std::span<char> buf) override { return p->Read(buf); }
    Pipe* p;
  };
  struct WriterEnd : Writer {
    explicit WriterEnd(Pipe* pipe) : p(pipe) {}
    Status Write(std::string_view data) override { return p->Write(data); }
    Pipe* p;
  };

  std::mutex mu_;
  std::condition_variable readable_;  // data or a close for the reader
  std::condition_variable writable_;  // room or a close for the writer
  std::unique_ptr<char[]> buf_;       // ring of capacity_ bytes
  size_t capacity_;
  size_t head_ = 0;       // first unread byte
  size_t size_ = 0;       // unread bytes
  bool writing_ = false;  // a write copies outside the lock
  bool reading_ = false;  // a read copies outside the lock
  bool write_closed_ = false;
  bool read_closed_ = false;
  std::optional<Error> write_error_;  // what the reader sees at the end
  std::optional<Error> read_error_;   // what the writer sees
  ReaderEnd reader_{this};
  WriterEnd writer_{this};
};

}  // namespace platform
