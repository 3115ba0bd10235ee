/*
 * Checks the optional value and its JSON form: none against a stored zero, the private copy, null
 * pointers, the fatal unwrap and what a failed parse leaves behind.
 */
#include "core/engine/optional/value.h"
#include "core/engine/optional/json.h"

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

namespace engine::optional {
namespace {

TEST(OptionalValueTest, NoneAndSome) {
  Value<uint32_t> none;
  EXPECT_TRUE(none.IsNone());
  EXPECT_EQ(none.UnwrapOr(7u), 7u);

  auto some = Some<uint32_t>(0);  // zero is a value, not none
  EXPECT_FALSE(some.IsNone());
  EXPECT_EQ(some.Unwrap(), 0u);
  EXPECT_EQ(some.UnwrapOr(7u), 0u);
}

TEST(OptionalValueTest, HoldsAPrivateCopy) {
  std::vector<uint32_t> ids{1, 2};
  auto v = Some(ids);
  ids.push_back(3);
  EXPECT_EQ(v.Unwrap(), (std::vector<uint32_t>{1, 2}));
}

TEST(OptionalValueTest, NullPointerIsNone) {
  // shared_ptr compares with nullptr, so Some returns before it stores anything.
  EXPECT_TRUE(Some(std::shared_ptr<int>()).IsNone());
  EXPECT_FALSE(Some(std::make_shared<int>(1)).IsNone());
}

TEST(OptionalValueDeathTest, UnwrapOfNoneStops) {
  Value<int> none;
  // The death test runs Unwrap in a child process and matches the text against its error output.
  EXPECT_DEATH(none.Unwrap(), "is none");
}

TEST(OptionalValueTest, JSONRoundTrip) {
  Value<std::array<uint8_t, 8>> none;
  EXPECT_EQ(MarshalJSON(none).dump(), "null");

  Value<std::vector<uint32_t>> v;
  ASSERT_TRUE(UnmarshalJSON("[1,2,3]", v));
  EXPECT_EQ(MarshalJSON(v).dump(), "[1,2,3]");
  ASSERT_TRUE(UnmarshalJSON("null", v));
  EXPECT_TRUE(v.IsNone());
  // Bad input keeps the value and says so.
  v = Some(std::vector<uint32_t>{4});
  // One input is valid JSON of the wrong type, the other is cut off.
  EXPECT_FALSE(UnmarshalJSON("\"x\"", v));
  EXPECT_FALSE(UnmarshalJSON("[1,", v));
  EXPECT_EQ(v.Unwrap(), (std::vector<uint32_t>{4}));
}

}  // namespace
}  // namespace engine::optional
