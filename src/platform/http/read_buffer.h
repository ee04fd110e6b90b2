// The bytes a connection has read and not yet used, in one block that grows
// on demand and is handed back when the connection goes quiet.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>

namespace platform::http {

class ReadBuffer {
 public:
  std::string_view data() const { return {block_.get() + begin_, end_ - begin_}; }
  size_t size() const { return end_ - begin_; }
  // Bytes of memory held.
  size_t capacity() const { return capacity_; }

  // Room for at least n more bytes after the data; grows the block by at
  // least half when it must grow.
  std::span<char> Prepare(size_t n) {
    if (capacity_ - end_ < n && capacity_ - size() >= n && begin_ > 0) {
      std::memmove(block_.get(), block_.get() + begin_, size());
      end_ -= begin_;
      begin_ = 0;
    }
    if (capacity_ - end_ < n) Reallocate(CapacityFor(n));
    return {block_.get() + end_, capacity_ - end_};
  }
  // The capacity that Prepare(n) would leave.
  size_t CapacityFor(size_t n) const {
    if (capacity_ - size() >= n) return capacity_;
    return std::max(size() + n, capacity_ + capacity_ / 2);
  }
  void Commit(size_t n) { end_ += n; }
  void Consume(size_t n) {
    begin_ += std::min(n, size());
    if (begin_ == end_) begin_ = end_ = 0;
  }
  // Shrinks the block to the data it holds (none: frees it).
  void Shrink() {
    if (capacity_ != size()) Reallocate(size());
  }

 private:
  void Reallocate(size_t capacity) {
    std::unique_ptr<char[]> block;
    if (capacity > 0) {
      block = std::make_unique_for_overwrite<char[]>(capacity);
      if (size() > 0) std::memcpy(block.get(), block_.get() + begin_, size());
    }
    end_ = size();
    begin_ = 0;
    block_ = std::move(block);
    capacity_ = capacity;
  }

  std::unique_ptr<char[]> block_;
  size_t capacity_ = 0;
  size_t begin_ = 0;
  size_t end_ = 0;
};

}  // namespace platform::http
