#include "core/engine/session/liveness.h"

#include <algorithm>

namespace engine::session {

KeepaliveTimers EffectiveTimers(KeepaliveTimers configured, std::optional<int> pushedPing,
                                std::optional<int> pushedPingRestart) {
  KeepaliveTimers t = configured;
  if (pushedPing && *pushedPing >= 0) t.ping = std::chrono::seconds(*pushedPing);
  if (pushedPingRestart && *pushedPingRestart >= 0) {
    t.pingRestart = std::chrono::seconds(*pushedPingRestart);
  }
  return t;
}

void PeerLiveness::Start(KeepaliveTimers timers, runtimex::Clock::time_point now) {
  timers_ = timers;
  started_ = true;
  lastReceived_.store(ticks(now), std::memory_order_relaxed);
  lastSent_.store(ticks(now), std::memory_order_relaxed);
}

void PeerLiveness::Received(runtimex::Clock::time_point now) {
  lastReceived_.store(ticks(now), std::memory_order_relaxed);
}

void PeerLiveness::Sent(runtimex::Clock::time_point now) {
  lastSent_.store(ticks(now), std::memory_order_relaxed);
}

PeerLiveness::Due PeerLiveness::Check(runtimex::Clock::time_point now) const {
  if (!started_) return Due::kNothing;
  if (timers_.pingRestart.count() > 0 && Silence(now) >= timers_.pingRestart) return Due::kRestart;
  if (timers_.ping.count() > 0 &&
      now - at(lastSent_.load(std::memory_order_relaxed)) >= timers_.ping) {
    return Due::kPing;
  }
  return Due::kNothing;
}

std::optional<runtimex::Clock::time_point> PeerLiveness::NextCheck() const {
  if (!started_) return std::nullopt;
  std::optional<runtimex::Clock::time_point> next;
  auto earliest = [&next](runtimex::Clock::time_point t) { next = next ? std::min(*next, t) : t; };
  if (timers_.pingRestart.count() > 0) {
    earliest(at(lastReceived_.load(std::memory_order_relaxed)) + timers_.pingRestart);
  }
  if (timers_.ping.count() > 0) {
    earliest(at(lastSent_.load(std::memory_order_relaxed)) + timers_.ping);
  }
  return next;
}

runtimex::Clock::duration PeerLiveness::Silence(runtimex::Clock::time_point now) const {
  return now - at(lastReceived_.load(std::memory_order_relaxed));
}

}  // namespace engine::session
