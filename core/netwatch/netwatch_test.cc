#include "core/netwatch/netwatch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace core::netwatch {
namespace {

using engine::runtimex::Clock;
using std::chrono::milliseconds;

const Clock::time_point t0 = Clock::time_point(std::chrono::seconds(1000));

// When a burst of changes is acted on: after a quiet moment, and not later
// than a bound after the first however long the burst.
TEST(Debounce, QuietAfterTheLastOrBoundAfterTheFirst) {
  struct Case {
    const char* name;
    std::vector<milliseconds> changes;
    std::optional<milliseconds> due;
  } cases[] = {
      {"nothing pending", {}, std::nullopt},
      {"one change", {milliseconds(0)}, milliseconds(300)},
      {"a burst", {milliseconds(0), milliseconds(100), milliseconds(250)}, milliseconds(550)},
      {"a burst that goes on",
       {milliseconds(0), milliseconds(250), milliseconds(500), milliseconds(750),
        milliseconds(1000), milliseconds(1250)},
       milliseconds(1500)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Debounce d;
    for (auto at : c.changes) d.Note(t0 + at);
    ASSERT_EQ(d.Due().has_value(), c.due.has_value());
    if (c.due) EXPECT_EQ(*d.Due(), t0 + *c.due);
    d.Reset();
    EXPECT_FALSE(d.Due());
  }
}

// Every subscriber hears of a change; a burst fills one slot; a dropped
// subscription is forgotten.
TEST(ChangeFeed, EverySubscriberOnceDroppedOnesForgotten) {
  ChangeFeed feed;
  feed.Publish();  // nobody listens
  auto a = feed.Subscribe();
  auto b = feed.Subscribe();
  EXPECT_FALSE(a->TryRecv());
  feed.Publish();
  feed.Publish();
  EXPECT_TRUE(a->TryRecv());
  EXPECT_FALSE(a->TryRecv()) << "a burst is one wake-up";
  b.reset();
  feed.Publish();
  EXPECT_TRUE(a->TryRecv());
}

TEST(Change, Describe) {
  EXPECT_EQ(Describe({Change::Kind::kRouteRemoved, "0.0.0.0/0"}), "route removed 0.0.0.0/0");
  EXPECT_EQ(Describe({Change::Kind::kLinkUp, "3"}), "link 3 up");
  EXPECT_EQ(Describe({Change::Kind::kLost, ""}), "notifications lost");
}

}  // namespace
}  // namespace core::netwatch
