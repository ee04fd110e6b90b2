#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "platform/base/io.h"

namespace {

using platform::ReaderAt;
using platform::Result;
using platform::SectionReader;

// Positioned reads over a string that hand out at most `step` bytes a call,
// as a file may, and count the calls.
class ChoppyReaderAt : public ReaderAt {
 public:
  ChoppyReaderAt(std::string data, size_t step) : data_(std::move(data)), step_(step) {}
  Result<size_t> ReadAt(std::span<char> buf, int64_t offset) override {
    ++calls;
    if (offset >= static_cast<int64_t>(data_.size())) return size_t{0};
    size_t n = std::min({buf.size(), step_, data_.size() - static_cast<size_t>(offset)});
    std::memcpy(buf.data(), data_.data() + offset, n);
    return n;
  }
  int calls = 0;

 private:
  std::string data_;
  size_t step_;
};

TEST(SectionReaderTest, ReadsExactlyItsRange) {
  const std::string data = "0123456789abcdef";
  struct Case {
    int64_t offset, length;
    std::string want;
  } cases[] = {
      {0, 4, "0123"},
      {4, 4, "4567"},
      {12, 4, "cdef"},
      {14, 10, "ef"},  // the source ends first
      {16, 4, ""},
      {5, 0, ""},
  };
  for (const auto& c : cases) {
    ChoppyReaderAt src(data, 3);
    SectionReader section(src, c.offset, c.length);
    auto got = platform::ReadAll(section);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want) << c.offset << "+" << c.length;
  }
}

TEST(SectionReaderTest, EachReaderStartsAfreshAndNeverReadsPastItsEnd) {
  ChoppyReaderAt src("0123456789", 100);
  for (int attempt = 0; attempt < 2; ++attempt) {
    SectionReader section(src, 2, 5);
    char buf[64];
    auto n = section.Read(buf);  // a big buffer gets only the range
    ASSERT_TRUE(n);
    EXPECT_EQ(std::string(buf, *n), "23456");
    EXPECT_EQ(*section.Read(buf), 0u);
  }
  EXPECT_EQ(src.calls, 2);  // the end is known without asking the source
}

}  // namespace
