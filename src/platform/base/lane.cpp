/*
 * Implements the block pool and lanes. Blocks are raw arrays lent out as shared pointers whose
 * deleter returns them to a shelf that the pool and every lent block share. A lane is one thread
 * draining a queue of pieces, each of which holds its block. CopyAlongLanes, LaneTeeReader and
 * LaneTeeWriter fill blocks from a source or from the caller, push each filled range to the lanes
 * and pass the same bytes on. A block comes back to the pool only after the mover and every lane
 * have let go of it.
 */
#include "platform/base/lane.h"

#include <algorithm>
#include <cstring>
#include <system_error>
#include <vector>

namespace platform {

// The blocks of a pool, made on first need up to the pool's count. Shared
// by the pool and every block out, so whichever goes last frees it.
struct BlockPool::Shelf {
  Shelf(size_t count, size_t size) : count(count), size(size) {}
  ~Shelf() {
    for (char* block : free) delete[] block;
  }

  // Runs in the deleter of a lent block, on whichever thread drops the last reference, and wakes
  // one Acquire waiting for a block.
  void Return(char* block) {
    std::lock_guard lock(mu);
    free.push_back(block);
    returned.notify_one();
  }

  const size_t count;
  const size_t size;
  std::mutex mu;
  std::condition_variable returned;
  std::vector<char*> free;
  // Blocks allocated so far; it never exceeds count, so the pool never holds more than count
  // blocks.
  size_t made = 0;
};

BlockPool::BlockPool(size_t count, size_t block_size)
    : shelf_(std::make_shared<Shelf>(std::max<size_t>(count, 1), std::max<size_t>(block_size, 1))),
      block_size_(shelf_->size) {}

Block BlockPool::Acquire() {
  char* raw = nullptr;
  {
    std::unique_lock lock(shelf_->mu);
    // Free blocks are reused first; a new one is allocated only when none is free and fewer than
    // count exist, and otherwise the caller waits for a Return.
    if (shelf_->free.empty() && shelf_->made < shelf_->count) {
      ++shelf_->made;
      raw = new char[shelf_->size];
    } else {
      shelf_->returned.wait(lock, [&] { return !shelf_->free.empty(); });
      raw = shelf_->free.back();
      shelf_->free.pop_back();
    }
  }
  // The deleter holds the shelf, so a block that outlives the pool still has a shelf to go back
  // to.
  return Block(raw, [shelf = shelf_](char* block) { shelf->Return(block); });
}

Lane::Lane(std::function<void(std::string_view)> consume) : consume_(std::move(consume)) {
  try {
    thread_ = std::thread([this] { Run(); });
  } catch (const std::system_error&) {
    // No thread to be had: the pusher consumes each piece itself.
  }
}

Lane::~Lane() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
    // Queued pieces are dropped before the join, releasing their blocks; Run checks stop_ before
    // taking a piece, so at most the piece already in progress finishes.
    queue_.clear();
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Lane::Push(Block block, std::string_view data) {
  // Without a thread, the piece is consumed here, and block is released when Push returns.
  if (!thread_.joinable()) return consume_(data);
  {
    std::lock_guard lock(mu_);
    queue_.push_back({std::move(block), data});
  }
  cv_.notify_all();
}

void Lane::Drain() {
  std::unique_lock lock(mu_);
  // Waits for !busy_ as well as an empty queue, because Run pops a piece before consuming it;
  // without busy_, Drain could return while the last piece was still being consumed.
  cv_.wait(lock, [&] { return stop_ || (queue_.empty() && !busy_); });
}

void Lane::Run() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
    if (stop_) return;
    Piece piece = std::move(queue_.front());
    queue_.pop_front();
    busy_ = true;
    lock.unlock();
    consume_(piece.data);
    piece.block.reset();  // back to the pool before this lane sleeps
    lock.lock();
    busy_ = false;
    // Only the piece that empties the queue notifies, which is the wakeup Drain waits for.
    if (queue_.empty()) cv_.notify_all();
  }
}

Result<int64_t> CopyAlongLanes(Writer& dst, Reader& src, BlockPool& pool,
                               std::span<Lane* const> lanes) {
  int64_t total = 0;
  for (;;) {
    Block block = pool.Acquire();
    // ReadFull fills the whole block unless src ends, so every write and lane piece is block_size
    // bytes except the last.
    auto n = ReadFull(src, std::span<char>(block.get(), pool.block_size()));
    if (!n) return Fail(n.error());
    if (*n == 0) return total;
    // The lanes start on the block while it is being written.
    std::string_view data(block.get(), *n);
    // Each lane takes its own reference to the block, so the pool cannot hand it out again until
    // the lanes and this iteration have all let go.
    for (Lane* lane : lanes) lane->Push(block, data);
    if (auto s = dst.Write(data); !s) return Fail(s.error());
    total += static_cast<int64_t>(*n);
  }
}

Result<size_t> LaneTeeReader::Read(std::span<char> buf) {
  if (buf.empty()) return size_t{0};
  if (served_ == filled_) {
    // Little room left: a fresh block, so that the source is never asked
    // for a sliver.
    const size_t size = pool_.block_size();
    // With a 1 MiB block the threshold is 128 KiB. A block with less room than that is replaced;
    // otherwise the read continues into the rest of the same block, beside bytes a lane may still
    // be consuming.
    if (!block_ || size - filled_ < std::max<size_t>(size / 8, 1)) {
      block_ = pool_.Acquire();
      filled_ = served_ = 0;
    }
    auto n = src_.Read(std::span<char>(block_.get() + filled_, size - filled_));
    if (!n) return n;
    if (*n == 0) return size_t{0};
    // Pushed before serving, so the lane gets the bytes in the order the caller does; a read error
    // returns before anything is pushed.
    lane_.Push(block_, std::string_view(block_.get() + filled_, *n));
    filled_ += *n;
    bytes_ += static_cast<int64_t>(*n);
  }
  const size_t n = std::min(buf.size(), filled_ - served_);
  std::memcpy(buf.data(), block_.get() + served_, n);
  served_ += n;
  return n;
}

Status LaneTeeWriter::Write(std::string_view data) {
  while (!data.empty()) {
    if (!block_) {
      block_ = pool_.Acquire();
      filled_ = 0;
    }
    const size_t n = std::min(data.size(), pool_.block_size() - filled_);
    std::memcpy(block_.get() + filled_, data.data(), n);
    filled_ += n;
    bytes_ += static_cast<int64_t>(n);
    data.remove_prefix(n);
    if (filled_ == pool_.block_size()) {
      if (auto s = Flush(); !s) return s;
    }
  }
  return {};
}

Status LaneTeeWriter::Flush() {
  if (!block_ || filled_ == 0) return {};
  Block block = std::move(block_);  // held until dst has the bytes
  const std::string_view piece(block.get(), filled_);
  block_.reset();
  filled_ = 0;
  // The lane is handed the piece before dst is written, so the two run at once; the lane keeps the
  // piece even when the write then fails.
  lane_.Push(block, piece);
  return dst_.Write(piece);
}

}  // namespace platform
