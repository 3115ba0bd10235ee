/*
 * Checks the timer parser with two tables: texts with the settings they must give, and texts that
 * must fail with an exact message. The defaults are pinned first, because the expected settings
 * build on them.
 */
#include "core/session_settings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace core {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(SessionSettings, TimersFromTheEnvironmentsText) {
  const SessionSettings defaults;
  EXPECT_EQ(defaults.healthPeriod, seconds(20));
  EXPECT_EQ(defaults.healthTimeout, seconds(8));
  EXPECT_EQ(defaults.handshakeWindow, seconds(60));
  EXPECT_EQ(defaults.backoff, seconds(2));
  EXPECT_EQ(defaults.proxyHold, seconds(15));

  struct Case {
    const char* text;
    SessionSettings want;
  };
  // Values follow the struct's field order, and trailing fields left out keep their defaults, so
  // proxyHold is 15 s unless a case names it. In the last case the repeated "backoff" ends at 3 s.
  const std::vector<Case> cases = {
      {"", {}},
      {"health=1s", {seconds(1), seconds(8), seconds(60), seconds(2)}},
      {"backoff=200ms,health-timeout=500ms,handshake=10s,health=2s,hold=3s",
       {seconds(2), milliseconds(500), seconds(10), milliseconds(200), seconds(3)}},
      {"backoff=1s,backoff=3s", {seconds(20), seconds(8), seconds(60), seconds(3)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parseSessionSettings(c.text);
    // Ends the test here on a failure, before `got` is dereferenced without a value.
    ASSERT_TRUE(got.Ok()) << got.Err().Text();
    EXPECT_EQ(got->healthPeriod, c.want.healthPeriod);
    EXPECT_EQ(got->healthTimeout, c.want.healthTimeout);
    EXPECT_EQ(got->handshakeWindow, c.want.handshakeWindow);
    EXPECT_EQ(got->backoff, c.want.backoff);
    EXPECT_EQ(got->proxyHold, c.want.proxyHold);
  }

  struct Bad {
    const char* text;
    const char* item;
  };
  // "86400s" is the first whole number of seconds refused, and the twenty-digit value does not fit
  // a long long. A semicolon separates nothing, so that text is one item with characters left
  // after its number.
  const std::vector<Bad> bad = {
      {"health", "health"},
      {"health=", "health="},
      {"health=1", "health=1"},
      {"health=1m", "health=1m"},
      {"health=0s", "health=0s"},
      {"health=-1s", "health=-1s"},
      {"health=1.5s", "health=1.5s"},
      {"health= 1s", "health= 1s"},
      {"health=86400s", "health=86400s"},
      {"health=99999999999999999999ms", "health=99999999999999999999ms"},
      {"ping=1s", "ping=1s"},
      {"health=1s;backoff=1s", "health=1s;backoff=1s"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.text);
    auto got = parseSessionSettings(b.text);
    ASSERT_FALSE(got.Ok());
    EXPECT_EQ(got.Err().Text(), std::string("bad VELMORA_CORE_TIMERS item \"") + b.item + "\"");
  }
}

}  // namespace
}  // namespace core
