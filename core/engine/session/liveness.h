// Whether the server is still there: when a packet last came from it and
// when we last sent one, against the "ping" and "ping-restart" timers. The
// packet paths record from any thread without a lock; the decisions take
// the time as a parameter, so their tests need no clock.
#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <string>

#include "core/engine/runtimex/chan.h"

namespace engine::session {

// The timers of a session; zero switches one off.
struct KeepaliveTimers {
  // Send a ping when nothing was sent for this long ("ping").
  std::chrono::seconds ping{0};
  // The server is gone when nothing came from it for this long
  // ("ping-restart").
  std::chrono::seconds pingRestart{0};
};

// The timers that hold: what the server pushed, else the configuration's
// (a "keepalive" line there is a "ping" and a "ping-restart").
KeepaliveTimers EffectiveTimers(KeepaliveTimers configured, std::optional<int> pushedPing,
                                std::optional<int> pushedPingRestart);

// How long the server has to answer a probe, and how often the request
// goes out meanwhile (one may be lost on a network that just came up).
inline constexpr std::chrono::milliseconds kProbeWindow{3000};
inline constexpr std::chrono::milliseconds kProbeResend{1000};

// Start, Check, NextCheck, Silence and the probe's calls belong to one
// thread (the keepalive worker); Received and Sent may come from any.
class PeerLiveness {
 public:
  // The restart wins over an unanswered probe, which wins over a request
  // due, which wins over a ping.
  enum class Due { kNothing, kPing, kProbe, kUnanswered, kRestart };

  // Arms the timers from `now`, as if a packet had gone each way then.
  // Before Start, Check says nothing and NextCheck is empty.
  void Start(KeepaliveTimers timers, runtimex::Clock::time_point now);
  // An authenticated packet from the server.
  void Received(runtimex::Clock::time_point now);
  // A packet to the server.
  void Sent(runtimex::Clock::time_point now);

  // What is due at `now`. Forgets a probe that was answered.
  Due Check(runtimex::Clock::time_point now);
  // When Check may next have something to say; empty when both timers are
  // off and no probe runs. Packets meanwhile only move it later.
  std::optional<runtimex::Clock::time_point> NextCheck() const;
  // How long nothing came from the server, at `now`.
  runtimex::Clock::duration Silence(runtimex::Clock::time_point now) const;
  KeepaliveTimers Timers() const { return timers_; }

  // A probe asks the server for an answer at once, instead of waiting for
  // ping-restart: after the machine's network changed or the process slept.
  // From `at` on, Check says kProbe whenever a request is due (every
  // kProbeResend); any packet from the server after the first request
  // answers it, and none within `window` makes Check say kUnanswered.
  // A probe already running goes on as it is.
  void StartProbe(runtimex::Clock::time_point at, std::string why,
                  runtimex::Clock::duration window = kProbeWindow);
  // A request went out at `now`.
  void ProbeSent(runtimex::Clock::time_point now);
  // Why the probe was started ("after a network change").
  const std::string& ProbeReason() const { return probeWhy_; }

 private:
  struct Probe {
    runtimex::Clock::time_point nextRequest;
    std::optional<runtimex::Clock::time_point> firstRequest;
    runtimex::Clock::duration window;
  };

  static runtimex::Clock::rep ticks(runtimex::Clock::time_point t) {
    return t.time_since_epoch().count();
  }
  static runtimex::Clock::time_point at(runtimex::Clock::rep ticks) {
    return runtimex::Clock::time_point(runtimex::Clock::duration(ticks));
  }

  // Set by Start, before the checks begin, on the checking thread.
  KeepaliveTimers timers_;
  bool started_ = false;
  std::atomic<runtimex::Clock::rep> lastReceived_{0};
  std::atomic<runtimex::Clock::rep> lastSent_{0};
  std::optional<Probe> probe_;
  std::string probeWhy_;
};

// Notices that the whole process slept. The keepalive worker wakes at least
// every kSleepTick; a wake-up much later than that, by the steady clock (a
// stopped process) or by the wall clock (a suspended machine, whose steady
// clock may stand still meanwhile), means it did. A wall clock set forward
// looks the same and costs one probe.
inline constexpr std::chrono::seconds kSleepTick{1};
inline constexpr std::chrono::seconds kSleepSlack{2};
// The probe after a sleep starts this much later: the server's packets
// that waited in the socket meanwhile are read first, and say nothing of
// whether it still knows us.
inline constexpr std::chrono::milliseconds kSleepSettle{250};

class SleepWatch {
 public:
  // A wake-up at `now` (steady) and `wall`: how long the process was away
  // when it slept, else nothing. The first call only sets the clocks.
  std::optional<runtimex::Clock::duration> Woke(runtimex::Clock::time_point now,
                                                std::chrono::system_clock::time_point wall);

 private:
  std::optional<runtimex::Clock::time_point> now_;
  std::chrono::system_clock::time_point wall_;
};

}  // namespace engine::session
