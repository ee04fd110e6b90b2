/*
 * Tests how Copy sizes its buffer. MeasuringReader records the largest buffer it is handed. This
 * shows Copy starts at 16 KiB, doubles only after a read fills the buffer, and never goes past
 * max_buffer.
 */
#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "platform/base/io.h"

namespace platform {
namespace {

// Gives total bytes, at most `step` per read, and notes the largest buffer
// it was handed.
class MeasuringReader : public Reader {
 public:
  MeasuringReader(size_t total, size_t step) : left_(total), step_(step) {}
  Result<size_t> Read(std::span<char> buf) override {
    largest_ = std::max(largest_, buf.size());
    // Returns the smallest of buffer size, bytes left and step; once total is used it returns 0,
    // which ends Copy.
    size_t n = std::min({buf.size(), left_, step_});
    std::fill_n(buf.data(), n, 'x');
    left_ -= n;
    return n;
  }
  size_t largest() const { return largest_; }

 private:
  size_t left_;
  size_t step_;
  size_t largest_ = 0;
};

TEST(CopyTest, TheBufferGrowsOnlyWhileReadsFillIt) {
  struct Case {
    std::string name;
    size_t total, step, max_buffer, want_largest;
  };
  // A step of 1 never fills the buffer, so it stays at 16 KiB. A SIZE_MAX step fills each buffer,
  // so 8 MiB of data grows it to the 1 MiB cap. A 4096 cap below 16 KiB is used from the start.
  std::vector<Case> cases = {
      {"a trickle keeps the first buffer", 1 << 20, 1, 1 << 20, 16 << 10},
      {"reads that fill it double it up to the maximum", 8 << 20, SIZE_MAX, 1 << 20, 1 << 20},
      {"a small maximum is kept", 1 << 20, SIZE_MAX, 4096, 4096},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MeasuringReader src(c.total, c.step);
    DiscardWriter dst;
    auto copied = Copy(dst, src, c.max_buffer);
    ASSERT_TRUE(copied) << copied.error().message();
    EXPECT_EQ(*copied, static_cast<int64_t>(c.total));
    EXPECT_EQ(dst.bytes(), static_cast<int64_t>(c.total));
    EXPECT_EQ(src.largest(), c.want_largest);
  }
}

}  // namespace
}  // namespace platform
