// Byte blocks handed between threads without copying: a bounded pool of
// fixed-size blocks, and lanes, each a thread that consumes the pieces handed
// to it in order. The thread that moves data (socket to file) keeps moving it
// while the work on the same bytes (hashing, checking) runs beside it on
// other cores; memory stays bounded by the pool, since a block is reused only
// once every lane is done with it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <thread>

#include "platform/base/error.h"
#include "platform/base/io.h"

namespace platform {

// One block of a pool, shared by whoever holds it; it goes back to its pool
// when the last holder lets go, even after the pool itself is gone.
using Block = std::shared_ptr<char>;

// A fixed number of blocks of one size. Thread-safe.
class BlockPool {
 public:
  BlockPool(size_t count, size_t block_size);
  BlockPool(const BlockPool&) = delete;
  BlockPool& operator=(const BlockPool&) = delete;

  // A free block, waiting while every block is held.
  Block Acquire();
  size_t block_size() const { return block_size_; }

 private:
  struct Shelf;
  std::shared_ptr<Shelf> shelf_;
  size_t block_size_;
};

// A thread that hands each piece pushed to it to consume, in push order.
// Push never waits: what can queue is bounded by the pool the blocks come
// from. Push and Drain are called from one thread. When no thread can be
// started, Push consumes each piece itself before it returns.
class Lane {
 public:
  explicit Lane(std::function<void(std::string_view)> consume);
  // Drops the pieces still queued and ends the thread.
  ~Lane();
  Lane(const Lane&) = delete;
  Lane& operator=(const Lane&) = delete;

  // Queues data, which lies inside block; the block is held until consumed.
  void Push(Block block, std::string_view data);
  // Returns once every piece pushed so far has been consumed.
  void Drain();

 private:
  struct Piece {
    Block block;
    std::string_view data;
  };
  void Run();

  std::function<void(std::string_view)> consume_;
  std::mutex mu_;
  std::condition_variable cv_;  // a piece queued, the queue drained, or stop
  std::deque<Piece> queue_;
  bool busy_ = false;  // a piece is being consumed outside the lock
  bool stop_ = false;
  std::thread thread_;
};

// Copies src to dst through blocks of pool and hands each block's bytes to
// every lane as well; returns the bytes copied. Each block is filled before
// it is written, so dst sees few large writes. The first read or write
// failure is returned.
Result<int64_t> CopyAlongLanes(Writer& dst, Reader& src, BlockPool& pool,
                               std::span<Lane* const> lanes);

// Reads src ahead into blocks of pool: every piece read goes to lane and is
// then served to the caller, in the same order, with src's failures where
// src reported them. Each read of src asks for what room the current block
// has, so the source is read in large pieces whatever the caller asks for.
class LaneTeeReader : public Reader {
 public:
  LaneTeeReader(Reader& src, BlockPool& pool, Lane& lane) : src_(src), pool_(pool), lane_(lane) {}
  Result<size_t> Read(std::span<char> buf) override;
  // Bytes read from src so far.
  int64_t bytes() const { return bytes_; }

 private:
  Reader& src_;
  BlockPool& pool_;
  Lane& lane_;
  Block block_;
  size_t filled_ = 0;  // bytes of block_ read from src
  size_t served_ = 0;  // bytes of block_ handed to the caller
  int64_t bytes_ = 0;
};

// Writes to dst in blocks of pool, handing each block's bytes to lane as
// well, so that the lane's work on what is written runs beside the writer.
// Each block is filled before it is written and handed over; Flush sends a
// partly filled one.
class LaneTeeWriter : public Writer {
 public:
  LaneTeeWriter(Writer& dst, BlockPool& pool, Lane& lane) : dst_(dst), pool_(pool), lane_(lane) {}
  Status Write(std::string_view data) override;
  Status Flush();
  // Bytes written so far.
  int64_t bytes() const { return bytes_; }

 private:
  Writer& dst_;
  BlockPool& pool_;
  Lane& lane_;
  Block block_;
  size_t filled_ = 0;
  int64_t bytes_ = 0;
};

}  // namespace platform
