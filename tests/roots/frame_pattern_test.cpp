// Expanding frame patterns into relative paths.
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "roots/granted.h"

namespace roots {
namespace {

// FormatFrame puts the frame number into the one %d or %0Nd placeholder, padding with zeros to N
// but never cutting. int64 minimum prints in full, and %018d (18 digits) is the widest padding
// accepted. "beauty.exr", which has no placeholder, comes back unchanged for any frame, and bytes
// are copied as they are.
TEST(FormatFrameTest, Expands) {
  struct Case {
    std::string pattern;
    int64_t frame;
    std::string want;
  } cases[] = {
      {"shot_%04d.exr", 7, "shot_0007.exr"},
      {"renders/plate.%d.dpx", 1001, "renders/plate.1001.dpx"},
      {"frame_%04d.exr", 0, "frame_0000.exr"},
      {"frame_%04d.exr", 99999, "frame_99999.exr"},  // never cut
      {"%04d.exr", -5, "-005.exr"},                  // the sign counts toward the width
      {"%d.exr", -5, "-5.exr"},
      {"%01d", 0, "0"},
      {"%01d", 42, "42"},
      {"%018d", 1, "000000000000000001"},
      {"%d", std::numeric_limits<int64_t>::min(), "-9223372036854775808"},
      {"beauty.exr", 1, "beauty.exr"},
      {"beauty.exr", -3, "beauty.exr"},
      {"renders\\shot_%04d.exr", 1, "renders\\shot_0001.exr"},  // as-is on Linux
      {"\xff_%d", 1, "\xff_1"},                                // names need not be UTF-8
  };
  // Each case must succeed before its text is compared.
  for (const auto& c : cases) {
    auto got = FormatFrame(c.pattern, c.frame);
    ASSERT_TRUE(got) << c.pattern << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.pattern << " frame " << c.frame;
  }
}

// A missing or zero width, a width without the leading 0, two placeholders or no %d give the
// placeholder message; widths of 19 and over, even one too large for int64, give the padding
// message. The pattern is quoted with escapes, so a real tab shows as \t.
TEST(FormatFrameTest, Refuses) {
  const std::string placeholder = " must contain exactly one %d or %0Nd placeholder";
  const std::string padding = " has invalid frame padding";
  struct Case {
    std::string pattern, want;
  } cases[] = {
      {"", R"("")" + placeholder},
      {"%0d.exr", R"("%0d.exr")" + placeholder},
      {"%00d.exr", R"("%00d.exr")" + placeholder},
      {"a_%d_%d.exr", R"("a_%d_%d.exr")" + placeholder},
      {"100%.exr", R"("100%.exr")" + placeholder},
      {"%5d.exr", R"("%5d.exr")" + placeholder},
      {"%%d.exr", R"("%%d.exr")" + placeholder},
      {"a\t%x", R"("a\t%x")" + placeholder},
      {"%019d.exr", R"("%019d.exr")" + padding},
      {"%099d.exr", R"("%099d.exr")" + padding},
      {"%012345678901234567890d.exr", R"("%012345678901234567890d.exr")" + padding},
  };
  for (const auto& c : cases) {
    auto got = FormatFrame(c.pattern, 1);
    ASSERT_FALSE(got) << c.pattern << " gave " << *got;
    EXPECT_EQ(got.error().message(), "pattern " + c.want);
  }
}

}  // namespace
}  // namespace roots
