/*
 * Checks that a Result carries either a value or an error, including with void and with a
 * move-only value.
 */
#include "base/result.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace ondrix {
namespace {

Result<int, std::string> half(int x) {
  if (x % 2) return Err{std::string("odd")};
  return x / 2;
}

TEST(Result, ValueErrorAndMoveOnly) {
  EXPECT_EQ(half(4).value(), 2);
  EXPECT_EQ(half(3).error(), "odd");
  EXPECT_EQ(half(3).value_or(-1), -1);
  Result<std::unique_ptr<int>, std::string> p = std::make_unique<int>(7);
  ASSERT_TRUE(p.ok());
  // Calling value() on an rvalue moves the pointer out; a unique_ptr cannot be copied.
  auto owned = std::move(p).value();
  EXPECT_EQ(*owned, 7);
  Result<void, std::string> ok;
  Result<void, std::string> bad = Err{std::string("no")};
  EXPECT_TRUE(ok.ok());
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "no");
}

}  // namespace
}  // namespace ondrix
