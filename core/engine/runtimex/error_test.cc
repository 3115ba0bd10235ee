/*
 * Checks that error identity survives wrapping and does not depend on text, and that Result stops
 * the process when it is misused.
 */
#include "core/engine/runtimex/error.h"

#include <gtest/gtest.h>

namespace engine {
namespace {

const Error kErrA = Error::NewError("openvpn: packet too short");
const Error kErrB = Error::NewError("can't decode option");

TEST(ErrorTest, WrappingKeepsSentinelAndReadsContextColonCause) {
  // WithDetail appends after the text and Wrap puts its context in front, so the two calls build
  // the line from the middle outwards.
  Error e = kErrA.WithDetail("5 bytes").Wrap("tunnel read");
  EXPECT_EQ(e.Text(), "tunnel read: openvpn: packet too short: 5 bytes");
  EXPECT_TRUE(e.Is(kErrA));
  EXPECT_FALSE(e.Is(kErrB));
}

TEST(ErrorTest, CarryingSeveralSentinels) {
  Error e = Error::Carrying("x: y", {kErrA, kErrB});
  EXPECT_TRUE(e.Is(kErrA));
  EXPECT_TRUE(e.Is(kErrB));
}

TEST(ErrorTest, SentinelsWithSameTextAreDistinct) {
  // The text is equal, but the new node has another address.
  Error other = Error::NewError(kErrA.Text());
  EXPECT_FALSE(other.Is(kErrA));
  EXPECT_TRUE(Error().Ok());
  EXPECT_FALSE(Error().Is(kErrA));
}

TEST(ResultTest, HoldsValueOrError) {
  Result<int> ok = 3;
  Result<int> bad = kErrA;
  ASSERT_TRUE(ok.Ok());
  EXPECT_EQ(*ok, 3);
  EXPECT_FALSE(bad.Ok());
  EXPECT_TRUE(bad.Err().Is(kErrA));
}

}  // namespace
}  // namespace engine

namespace engine {
namespace {

TEST(ResultDeathTest, MisuseStopsTheProcess) {
  // Panic's line on the child process's stderr is what the pattern is matched against.
  EXPECT_DEATH({ Result<int> r{Error()}; }, "Result made from no error");
  EXPECT_DEATH(
      {
        Result<int> r = Error::NewError("boom");
        (void)*r;
      },
      "value of a failed Result: boom");
}

}  // namespace
}  // namespace engine
