// Whether the server is still there: when a packet last came from it and
// when we last sent one, against the "ping" and "ping-restart" timers. The
// packet paths record from any thread without a lock; the decisions take
// the time as a parameter, so their tests need no clock.
#pragma once

#include <atomic>
#include <chrono>
#include <optional>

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

// Start, Check, NextCheck and Silence belong to one thread (the keepalive
// worker); Received and Sent may come from any.
class PeerLiveness {
 public:
  enum class Due { kNothing, kPing, kRestart };

  // Arms the timers from `now`, as if a packet had gone each way then.
  // Before Start, Check says nothing and NextCheck is empty.
  void Start(KeepaliveTimers timers, runtimex::Clock::time_point now);
  // An authenticated packet from the server.
  void Received(runtimex::Clock::time_point now);
  // A packet to the server.
  void Sent(runtimex::Clock::time_point now);

  // What is due at `now`; the restart wins over a ping.
  Due Check(runtimex::Clock::time_point now) const;
  // When Check may next have something to say; empty when both timers are
  // off. Packets meanwhile only move it later.
  std::optional<runtimex::Clock::time_point> NextCheck() const;
  // How long nothing came from the server, at `now`.
  runtimex::Clock::duration Silence(runtimex::Clock::time_point now) const;
  KeepaliveTimers Timers() const { return timers_; }

 private:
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
};

}  // namespace engine::session
