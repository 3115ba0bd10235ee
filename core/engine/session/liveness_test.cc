/*
 * Replays packet events and checks at made-up times, so no test has to wait. Most tests are
 * tables: each row names a situation, gets a fresh object and runs its steps in order, with times
 * counted from the fixed start t0 and not from the step before. The remaining tests follow
 * NextCheck by hand through one object, where each expectation builds on the calls above it.
 */
#include "core/engine/session/liveness.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace engine::session {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Due = PeerLiveness::Due;

// Well away from the clock's epoch: a timestamp left at 0 would look 1000 s old and make a timer
// due, instead of passing for t0.
const runtimex::Clock::time_point t0 = runtimex::Clock::time_point(seconds(1000));

// One event on the session's packet paths, at t0 + `at`.
struct Step {
  milliseconds at;
  enum { kReceived, kSent, kCheck } what;
  Due want = Due::kNothing;  // for kCheck
};

TEST(PeerLiveness, TimersDecideFromTheLastPacketEachWay) {
  struct Case {
    const char* name;
    KeepaliveTimers timers;
    std::vector<Step> steps;
  };
  // The row about the server's clock, traced: a packet received at 50 s moves the restart to 110
  // s. The send at 50 s makes a ping due at 60 s, and the one at 60 s makes the next due from 70
  // s, so at 109.999 s Check still says kPing. One millisecond later the silence reaches 60 s and
  // kRestart takes over.
  const std::vector<Case> cases = {
      {"a ping once nothing was sent for the ping period",
       {seconds(10), seconds(60)},
       {{milliseconds(9999), Step::kCheck, Due::kNothing},
        {milliseconds(10000), Step::kCheck, Due::kPing}}},
      {"traffic sent meanwhile postpones the ping",
       {seconds(10), seconds(60)},
       {{milliseconds(4000), Step::kSent},
        {milliseconds(10000), Step::kCheck, Due::kNothing},
        {milliseconds(14000), Step::kCheck, Due::kPing}}},
      {"what we receive does not stand in for our ping",
       {seconds(10), seconds(60)},
       {{milliseconds(9000), Step::kReceived}, {milliseconds(10000), Step::kCheck, Due::kPing}}},
      {"a silent server is gone after ping-restart",
       {seconds(10), seconds(60)},
       {{milliseconds(55000), Step::kSent},
        {milliseconds(59999), Step::kCheck, Due::kNothing},
        {milliseconds(60000), Step::kCheck, Due::kRestart}}},
      {"any packet from the server restarts its clock",
       {seconds(10), seconds(60)},
       {{milliseconds(50000), Step::kReceived},
        {milliseconds(50000), Step::kSent},
        {milliseconds(60000), Step::kCheck, Due::kPing},
        {milliseconds(60000), Step::kSent},
        {milliseconds(109999), Step::kCheck, Due::kPing},
        {milliseconds(109999), Step::kSent},
        {milliseconds(110000), Step::kCheck, Due::kRestart}}},
      {"the restart wins over a ping due at the same time",
       {seconds(5), seconds(5)},
       {{milliseconds(5000), Step::kCheck, Due::kRestart}}},
      {"ping-restart alone: no pings",
       {seconds(0), seconds(3)},
       {{milliseconds(2999), Step::kCheck, Due::kNothing},
        {milliseconds(3000), Step::kCheck, Due::kRestart}}},
      {"ping alone: never restarts",
       {seconds(2), seconds(0)},
       {{milliseconds(3600000), Step::kCheck, Due::kPing}}},
      {"both off: nothing, ever",
       {seconds(0), seconds(0)},
       {{milliseconds(3600000), Step::kCheck, Due::kNothing}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PeerLiveness l;
    l.Start(c.timers, t0);
    for (const auto& s : c.steps) {
      // Both traces show up in a failure, so it names the row and the step's time.
      SCOPED_TRACE(std::to_string(s.at.count()) + " ms");
      switch (s.what) {
        case Step::kReceived: l.Received(t0 + s.at); break;
        case Step::kSent: l.Sent(t0 + s.at); break;
        case Step::kCheck: EXPECT_EQ(l.Check(t0 + s.at), s.want); break;
      }
    }
  }
}

// A probe after a network change or a pause: requests until the server
// answers, the session's end when it does not within the window.
TEST(PeerLiveness, ProbeWantsAnAnswerWithinItsWindow) {
  // Here kSent goes through ProbeSent, which also counts as sent traffic; in the table above it is
  // a plain Sent.
  enum What { kStart, kSent, kReceived, kCheck };
  struct ProbeStep {
    milliseconds at;
    What what;
    Due want = Due::kNothing;
  };
  struct Case {
    const char* name;
    std::vector<ProbeStep> steps;
  };
  // With the first request at 1000 ms the window ends at 4000 ms. The request at 3000 ms makes
  // another due at 4000 ms too, but Check looks at the window first and says kUnanswered. In the
  // answered row the request at 1000 ms was the last packet sent, so the ping falls due at 11000
  // ms. A packet at 1250 ms, before any request, leaves the probe running, and its window then
  // runs from 1300 to 4300 ms.
  const std::vector<Case> cases = {
      {"answered: forgotten, pings as before",
       {{milliseconds(1000), kStart},
        {milliseconds(1000), kCheck, Due::kProbe},
        {milliseconds(1000), kSent},
        {milliseconds(1040), kReceived},
        {milliseconds(1040), kCheck, Due::kNothing},
        {milliseconds(5000), kCheck, Due::kNothing},
        {milliseconds(11000), kCheck, Due::kPing}}},
      {"unanswered: a request every second, then the end",
       {{milliseconds(1000), kStart},
        {milliseconds(1000), kSent},
        {milliseconds(1999), kCheck, Due::kNothing},
        {milliseconds(2000), kCheck, Due::kProbe},
        {milliseconds(2000), kSent},
        {milliseconds(3000), kCheck, Due::kProbe},
        {milliseconds(3000), kSent},
        {milliseconds(3999), kCheck, Due::kNothing},
        {milliseconds(4000), kCheck, Due::kUnanswered}}},
      {"a late answer within the window counts",
       {{milliseconds(1000), kStart},
        {milliseconds(1000), kSent},
        {milliseconds(2000), kSent},
        {milliseconds(3900), kReceived},
        {milliseconds(4000), kCheck, Due::kNothing}}},
      {"what came before the first request is no answer",
       {{milliseconds(1000), kStart},
        {milliseconds(1250), kReceived},
        {milliseconds(1250), kCheck, Due::kProbe},
        {milliseconds(1300), kSent},
        {milliseconds(2300), kSent},
        {milliseconds(3300), kSent},
        {milliseconds(4300), kCheck, Due::kUnanswered}}},
      {"a request due later waits for its time",
       {{milliseconds(1000), kStart}, {milliseconds(500), kCheck, Due::kNothing}}},
      {"a second start while one runs changes nothing",
       {{milliseconds(1000), kStart},
        {milliseconds(1000), kSent},
        {milliseconds(3500), kStart},
        {milliseconds(4000), kCheck, Due::kUnanswered}}},
      {"ping-restart still wins",
       {{milliseconds(59000), kStart},
        {milliseconds(59000), kSent},
        {milliseconds(60000), kCheck, Due::kRestart}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Start does not clear a running probe, so a shared object would carry one row's probe into
    // the next.
    PeerLiveness l;
    l.Start({seconds(10), seconds(60)}, t0);
    for (const auto& s : c.steps) {
      SCOPED_TRACE(std::to_string(s.at.count()) + " ms");
      switch (s.what) {
        // No window is passed, so kProbeWindow applies, 3000 ms from the first request.
        case kStart: l.StartProbe(t0 + s.at, "after a network change"); break;
        case kSent: l.ProbeSent(t0 + s.at); break;
        case kReceived: l.Received(t0 + s.at); break;
        case kCheck: EXPECT_EQ(l.Check(t0 + s.at), s.want); break;
      }
    }
    // The reason outlives the probe: Check drops the probe once it is answered but leaves this
    // text, so it can still be reported.
    EXPECT_EQ(l.ProbeReason(), "after a network change");
  }
}

TEST(PeerLiveness, NextCheckCoversTheProbe) {
  PeerLiveness l;
  l.Start({seconds(10), seconds(60)}, t0);
  l.StartProbe(t0 + milliseconds(250), "after a pause");
  // The probe's first request comes before the ping at 10 s and the restart at 60 s.
  EXPECT_EQ(l.NextCheck(), t0 + milliseconds(250));
  l.ProbeSent(t0 + milliseconds(250));
  EXPECT_EQ(l.NextCheck(), t0 + milliseconds(1250));
  // The next request would be due at 4200 ms, but the window still counts from the first one: 250
  // + 3000 = 3250 ms.
  l.ProbeSent(t0 + milliseconds(3200));
  EXPECT_EQ(l.NextCheck(), t0 + milliseconds(3250)) << "the window ends before the next request";
  l.Received(t0 + milliseconds(3210));
  // This call is needed before the next expectation: NextCheck only reads, and until Check has
  // dropped the answered probe it would still return 3250 ms.
  EXPECT_EQ(l.Check(t0 + milliseconds(3210)), Due::kNothing);
  // The request at 3200 ms was the last packet sent, so the ping is due 10 s after it.
  EXPECT_EQ(l.NextCheck(), t0 + milliseconds(13200)) << "answered: the next ping";
}

// The keepalive worker wakes every second; a wake-up seconds late by
// either clock means the process slept.
TEST(SleepWatch, LateWakeUpsByEitherClock) {
  using Wall = std::chrono::system_clock;
  // Any wall time would do, since only the differences between calls matter.
  const Wall::time_point w0 = Wall::time_point(seconds(1700000000));
  struct Case {
    const char* name;
    milliseconds steady, wall;  // since the previous wake-up
    std::optional<milliseconds> want;
  };
  // The limit is kSleepTick + kSleepSlack = 3 s and must be exceeded: 2900 ms passes as a delay,
  // 7200 ms counts as sleep. With the wall clock set back, the steady second is the larger value
  // and stays under the limit.
  const std::vector<Case> cases = {
      {"on time", milliseconds(1000), milliseconds(1000), std::nullopt},
      {"a busy machine's delay", milliseconds(2900), milliseconds(2900), std::nullopt},
      {"a stopped process", milliseconds(7200), milliseconds(7200), milliseconds(7200)},
      {"a suspended machine: the steady clock stood still", milliseconds(1000),
       milliseconds(600000), milliseconds(600000)},
      {"the wall clock set back", milliseconds(1000), milliseconds(-3600000), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SleepWatch w;
    EXPECT_FALSE(w.Woke(t0, w0)) << "the first wake-up only sets the clocks";
    auto got = w.Woke(t0 + c.steady, w0 + c.wall);
    // An ASSERT, because the comparison below reads c.want and must not run when only one side
    // holds a value.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) EXPECT_EQ(*got, *c.want);
    // Each call moves both baselines, so one second later both differences are 1 s again.
    EXPECT_FALSE(w.Woke(t0 + c.steady + seconds(1), w0 + c.wall + seconds(1))) << "and once only";
  }
}

// The keepalive worker sleeps until NextCheck: never past a decision.
TEST(PeerLiveness, NextCheckIsTheEarliestDecision) {
  PeerLiveness l;
  EXPECT_FALSE(l.NextCheck()) << "before Start";
  EXPECT_EQ(l.Check(t0 + seconds(3600)), Due::kNothing) << "before Start";

  l.Start({seconds(10), seconds(60)}, t0);
  EXPECT_EQ(l.NextCheck(), t0 + seconds(10));
  l.Sent(t0 + seconds(8));
  EXPECT_EQ(l.NextCheck(), t0 + seconds(18));
  // Sending keeps postponing the ping; the restart comes up first.
  l.Sent(t0 + seconds(55));
  // The ping has moved to 55 + 10 = 65 s, behind the restart at 60 s.
  EXPECT_EQ(l.NextCheck(), t0 + seconds(60));
  l.Received(t0 + seconds(59));
  // The packet at 59 s moves the restart to 119 s, which leaves the ping at 65 s as the earliest.
  EXPECT_EQ(l.NextCheck(), t0 + seconds(65));
  EXPECT_EQ(l.Silence(t0 + seconds(61)), seconds(2));

  // Starting again replaces the timers on the same object, and with no probe running nothing is
  // left to wait for.
  l.Start({seconds(0), seconds(0)}, t0);
  EXPECT_FALSE(l.NextCheck()) << "both timers off";
}

TEST(PeerLiveness, PushedTimersOverrideTheConfiguredOnes) {
  struct Case {
    const char* name;
    KeepaliveTimers configured;
    std::optional<int> ping, pingRestart;
    KeepaliveTimers want;
  };
  // An empty optional means nothing was pushed and keeps the configured timer, whereas a pushed 0
  // is a value and overrides 15 s or 90 s. Each timer is decided by itself, as the row with only
  // ping-restart shows.
  const std::vector<Case> cases = {
      {"nothing pushed", {seconds(15), seconds(90)}, {}, {}, {seconds(15), seconds(90)}},
      {"both pushed", {seconds(15), seconds(90)}, 10, 120, {seconds(10), seconds(120)}},
      {"only ping-restart pushed", {seconds(15), seconds(0)}, {}, 60, {seconds(15), seconds(60)}},
      {"a pushed 0 switches off", {seconds(15), seconds(90)}, 0, 0, {seconds(0), seconds(0)}},
      {"nothing configured", {}, 10, 60, {seconds(10), seconds(60)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KeepaliveTimers got = EffectiveTimers(c.configured, c.ping, c.pingRestart);
    EXPECT_EQ(got.ping, c.want.ping);
    EXPECT_EQ(got.pingRestart, c.want.pingRestart);
  }
}

}  // namespace
}  // namespace engine::session
