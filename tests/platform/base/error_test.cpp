// Result and Status: every way of making one, and the comparisons callers use.
#include <gtest/gtest.h>

#include <expected>
#include <memory>
#include <string>

#include "platform/base/error.h"

namespace platform {
namespace {

Result<int> Half(int n) {
  if (n % 2 != 0) return Fail("odd " + std::to_string(n), ErrorKind::kInvalid);
  return n / 2;
}

Result<int> Quarter(int n) {
  auto half = Half(n);
  if (!half) return Wrap(half.error(), "quarter");
  return Half(*half);
}

Status Check(bool ok) {
  if (!ok) return std::unexpected(Error("not ok", ErrorKind::kNotFound));
  return {};
}

TEST(ResultTest, MadeFromValuesFailuresAndExpected) {
  EXPECT_EQ(Quarter(8), 2);
  EXPECT_NE(Quarter(8), 3);
  auto odd = Quarter(6);
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().message(), "odd 3");
  auto wrapped = Quarter(5);
  ASSERT_FALSE(wrapped);
  EXPECT_EQ(wrapped.error().message(), "quarter: odd 5");
  EXPECT_TRUE(wrapped.error().Is(ErrorKind::kInvalid));

  EXPECT_TRUE(Check(true));
  EXPECT_TRUE(Check(false).error().Is(ErrorKind::kNotFound));
  Status reassigned = Check(false);
  reassigned = {};
  EXPECT_TRUE(reassigned);

  // A plain std::expected converts, so code that builds one still returns it.
  std::expected<std::string, Error> plain = "text";
  Result<std::string> converted = plain;
  EXPECT_EQ(converted.value_or(""), "text");
  converted = Fail(Error("gone", ErrorKind::kClosed));
  EXPECT_EQ(converted.value_or("fallback"), "fallback");

  // Move-only values pass through.
  Result<std::unique_ptr<int>> owned = std::make_unique<int>(7);
  Result<std::unique_ptr<int>> moved = std::move(owned);
  EXPECT_EQ(**moved, 7);
}

}  // namespace
}  // namespace platform
