/*
 * Checks the names and order of the negotiation states, the direction names, the printf-style
 * logger helpers and the default tracer's clock.
 */
#include "core/engine/model/state.h"

#include <gtest/gtest.h>

#include "core/engine/model/capture_logger.h"
#include "core/engine/model/tracer.h"

namespace engine::model {
namespace {

TEST(NegotiationStateTest, NamesAndOrder) {
  // -2 and 8 lie one step outside either end of the enum, so both must give the fallback name.
  const std::pair<int, const char*> cases[] = {
      {-2, "S_INVALID"},  {-1, "S_ERROR"},         {0, "S_UNDEF"},    {1, "S_INITIAL"},
      {2, "S_PRE_START"}, {3, "S_START"},          {4, "S_SENT_KEY"}, {5, "S_GOT_KEY"},
      {6, "S_ACTIVE"},    {7, "S_GENERATED_KEYS"}, {8, "S_INVALID"},
  };
  for (auto [v, name] : cases) EXPECT_EQ(String(static_cast<NegotiationState>(v)), name) << v;
  // Layers compare states with "<", so renumbering the enum must keep this order.
  EXPECT_LT(S_ACTIVE, S_GENERATED_KEYS);
  EXPECT_LT(S_ERROR, S_UNDEF);
}

TEST(DirectionTest, Names) {
  EXPECT_EQ(String(DirectionIncoming), "read");
  EXPECT_EQ(String(DirectionOutgoing), "write");
  EXPECT_EQ(String(static_cast<Direction>(2)), "undefined");
  EXPECT_EQ(String(static_cast<Direction>(-1)), "undefined");
}

TEST(LoggerTest, FormattedHelpersForwardToLevels) {
  CaptureLogger log;
  log.Debugf("%s: worker done", "networkio");
  log.Infof("[@] %s -> %s", "S_UNDEF", "S_PRE_START");
  log.Warnf("wrong direction: %d", 3);
  EXPECT_TRUE(log.Has("debug", "networkio: worker done"));
  EXPECT_TRUE(log.Has("info", "[@] S_UNDEF -> S_PRE_START"));
  EXPECT_TRUE(log.Has("warn", "wrong direction: 3"));
  // Long output must come back whole, not cut to a fixed buffer.
  EXPECT_EQ(Sprintf("%s", std::string(5000, 'x').c_str()).size(), 5000u);
}

TEST(DummyTracerTest, TimeNowIsTheWallClock) {
  DummyTracer t;
  auto before = std::chrono::system_clock::now();
  auto now = t.TimeNow();
  // The earlier reading is a lower bound; five seconds leaves room for a slow machine.
  EXPECT_GE(now, before);
  EXPECT_LE(now - before, std::chrono::seconds(5));
}

}  // namespace
}  // namespace engine::model
