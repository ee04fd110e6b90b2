#include "platform/base/lane.h"

#include "platform/base/crypto.h"
#include "platform/base/hashing.h"

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/basics.h"

namespace platform {
namespace {

using std::chrono::milliseconds;

// Gives data in pieces of at most step bytes, then fails with fail_with
// when it is set, else ends.
class PieceReader : public Reader {
 public:
  PieceReader(std::string data, size_t step, std::optional<Error> fail_with = std::nullopt)
      : data_(std::move(data)), step_(step), fail_with_(std::move(fail_with)) {}
  Result<size_t> Read(std::span<char> buf) override {
    ++reads;
    if (pos_ == data_.size()) {
      if (fail_with_) return Fail(*fail_with_);
      return size_t{0};
    }
    size_t n = std::min({buf.size(), step_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }
  int reads = 0;

 private:
  std::string data_;
  size_t step_;
  size_t pos_ = 0;
  std::optional<Error> fail_with_;
};

// A lane that appends what it consumes; read it after Drain.
struct Collector {
  std::string seen;
  Lane lane{[this](std::string_view d) { seen.append(d); }};
};

TEST(BlockPoolTest, AcquireWaitsForABlockToComeBack) {
  BlockPool pool(2, 16);
  Block a = pool.Acquire();
  Block b = pool.Acquire();
  EXPECT_NE(a.get(), b.get());
  auto third = std::async(std::launch::async, [&] { return pool.Acquire(); });
  EXPECT_EQ(third.wait_for(milliseconds(50)), std::future_status::timeout);
  char* returned = a.get();
  a.reset();
  ASSERT_EQ(third.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(third.get().get(), returned);  // reused, not a new block
}

TEST(BlockPoolTest, BlocksOutliveTheirPool) {
  Block kept;
  {
    BlockPool pool(1, 8);
    kept = pool.Acquire();
  }
  kept.get()[7] = 'x';  // still valid memory; freed when let go
  kept.reset();
}

// Many pieces through a pool smaller than the stream: every byte reaches
// every lane in order, and the copy sees few large writes.
TEST(LaneTest, CopyAlongLanesHandsEveryByteToEveryLaneInOrder) {
  const std::string data = testing_util::RandomBytes(1 << 20, 7);
  for (size_t step : {size_t{1} << 20, size_t{1000}, size_t{1}}) {
    SCOPED_TRACE(step);
    PieceReader src(step == 1 ? data.substr(0, 5000) : data, step);
    BlockPool pool(3, 64 << 10);
    Collector first, second;
    StringWriter dst;
    Lane* lanes[] = {&first.lane, &second.lane};
    auto copied = CopyAlongLanes(dst, src, pool, lanes);
    ASSERT_TRUE(copied) << copied.error().message();
    first.lane.Drain();
    second.lane.Drain();
    const std::string want = step == 1 ? data.substr(0, 5000) : data;
    EXPECT_EQ(*copied, static_cast<int64_t>(want.size()));
    EXPECT_EQ(dst.data(), want);
    EXPECT_EQ(first.seen, want);
    EXPECT_EQ(second.seen, want);
  }
}

TEST(LaneTest, CopyAlongLanesReturnsTheFirstFailure) {
  class FailingWriter : public Writer {
   public:
    Status Write(std::string_view) override { return Fail("disk full"); }
  };
  BlockPool pool(3, 1024);
  Collector c;
  Lane* lanes[] = {&c.lane};
  PieceReader broken("abc", 2, Error("connection reset"));
  StringWriter dst;
  auto read_failure = CopyAlongLanes(dst, broken, pool, lanes);
  ASSERT_FALSE(read_failure);
  EXPECT_EQ(read_failure.error().message(), "connection reset");
  PieceReader fine("abc", 2);
  FailingWriter full;
  auto write_failure = CopyAlongLanes(full, fine, pool, lanes);
  ASSERT_FALSE(write_failure);
  EXPECT_EQ(write_failure.error().message(), "disk full");
}

// The caller and the lane see the source's bytes, then the source's
// failure exactly where the source gave it; the source is asked for large
// pieces whatever the caller asks for.
TEST(LaneTest, TeeReaderServesWhatTheLaneSeesThenTheSourcesFailure) {
  const std::string data = testing_util::RandomBytes(300000, 3);
  PieceReader src(data, 100000, Error("unexpected EOF", ErrorKind::kUnexpectedEOF));
  BlockPool pool(3, 128 << 10);
  Collector c;
  LaneTeeReader tee(src, pool, c.lane);
  std::string got;
  char buf[1000];
  Result<size_t> n;
  while ((n = tee.Read(buf)) && *n > 0) got.append(buf, *n);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().message(), "unexpected EOF");
  c.lane.Drain();
  EXPECT_EQ(got, data);
  EXPECT_EQ(c.seen, data);
  EXPECT_EQ(tee.bytes(), static_cast<int64_t>(data.size()));
  EXPECT_LE(src.reads, 6);  // 1000-byte reads by the caller, 100000-byte pieces from the source
}

// Writes of any size reach dst and the lane whole and in order, dst in
// whole blocks but for the flushed last one.
TEST(LaneTest, TeeWriterHandsTheLaneWhatItWrites) {
  class CountingWriter : public StringWriter {
   public:
    Status Write(std::string_view d) override {
      ++writes;
      return StringWriter::Write(d);
    }
    int writes = 0;
  };
  const std::string data = testing_util::RandomBytes(300001, 5);
  BlockPool pool(2, 64 << 10);
  Collector c;
  CountingWriter dst;
  LaneTeeWriter tee(dst, pool, c.lane);
  for (size_t pos = 0, step = 1; pos < data.size(); pos += step, step = step * 3 % 70001 + 1) {
    ASSERT_TRUE(tee.Write(std::string_view(data).substr(pos, step)));
  }
  ASSERT_TRUE(tee.Flush());
  c.lane.Drain();
  EXPECT_EQ(dst.data(), data);
  EXPECT_EQ(c.seen, data);
  EXPECT_EQ(tee.bytes(), static_cast<int64_t>(data.size()));
  EXPECT_EQ(dst.writes, 5);  // four whole blocks and the rest
}

// A lane torn down while it consumes, with a piece waiting, gives every
// block back.
TEST(LaneTest, DestroyingALaneGivesItsBlocksBack) {
  BlockPool pool(2, 8);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> started{false};
  {
    Lane lane([&](std::string_view) {
      started = true;
      released.wait();
    });
    for (int i = 0; i < 2; ++i) {
      Block b = pool.Acquire();
      lane.Push(b, std::string_view(b.get(), 1));
    }
    EXPECT_TRUE(testing_util::WaitUntil([&] { return started.load(); }));
    release.set_value();
  }
  auto again = std::async(std::launch::async, [&] {
    Block x = pool.Acquire();
    Block y = pool.Acquire();
    return x && y;
  });
  ASSERT_EQ(again.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(again.get());
}

TEST(CopyHashedTest, DigestOfWhatWasCopied) {
  const std::string data = testing_util::RandomBytes(3 << 20, 11);
  for (size_t block : {size_t{4096}, size_t{1} << 20}) {
    SCOPED_TRACE(block);
    PieceReader src(data, 100000);
    StringWriter dst;
    auto copied = CopyHashed(dst, src, block);
    ASSERT_TRUE(copied) << copied.error().message();
    EXPECT_EQ(copied->bytes, static_cast<int64_t>(data.size()));
    EXPECT_EQ(copied->sha256, Sha256Hex(data));
    EXPECT_EQ(dst.data(), data);
  }
  PieceReader empty("", 1);
  StringWriter dst;
  auto none = CopyHashed(dst, empty);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->sha256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  PieceReader broken("abc", 1, Error("http: request body too large", ErrorKind::kTooLarge));
  auto failed = CopyHashed(dst, broken);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "http: request body too large");
}

}  // namespace
}  // namespace platform
