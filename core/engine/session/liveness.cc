/*
 * Decides what the keepalive worker must do from two timestamps, an optional probe and the current
 * time. Received and Sent only store times; Check compares them with the timers, and NextCheck
 * gives the earliest time at which one of those comparisons can turn out differently. SleepWatch
 * stands apart and compares successive wake-ups.
 */
#include "core/engine/session/liveness.h"

#include <algorithm>

namespace engine::session {

KeepaliveTimers EffectiveTimers(KeepaliveTimers configured, std::optional<int> pushedPing,
                                std::optional<int> pushedPingRestart) {
  KeepaliveTimers t = configured;
  // A negative pushed value is ignored and the configured timer stays; a pushed 0 replaces it and
  // switches it off.
  if (pushedPing && *pushedPing >= 0) t.ping = std::chrono::seconds(*pushedPing);
  if (pushedPingRestart && *pushedPingRestart >= 0) {
    t.pingRestart = std::chrono::seconds(*pushedPingRestart);
  }
  return t;
}

void PeerLiveness::Start(KeepaliveTimers timers, runtimex::Clock::time_point now) {
  timers_ = timers;
  started_ = true;
  // Left at 0, both times would mean the clock's epoch and a timer could be due at once. Relaxed
  // order is enough because no other data is published through them.
  lastReceived_.store(ticks(now), std::memory_order_relaxed);
  lastSent_.store(ticks(now), std::memory_order_relaxed);
}

void PeerLiveness::Received(runtimex::Clock::time_point now) {
  lastReceived_.store(ticks(now), std::memory_order_relaxed);
}

void PeerLiveness::Sent(runtimex::Clock::time_point now) {
  lastSent_.store(ticks(now), std::memory_order_relaxed);
}

PeerLiveness::Due PeerLiveness::Check(runtimex::Clock::time_point now) {
  if (!started_) return Due::kNothing;
  if (timers_.pingRestart.count() > 0 && Silence(now) >= timers_.pingRestart) return Due::kRestart;
  if (probe_ && probe_->firstRequest) {
    // The answer must be strictly later than the first request. This test precedes the window's,
    // so an answer in time counts even when Check runs after the window ended.
    if (at(lastReceived_.load(std::memory_order_relaxed)) > *probe_->firstRequest) {
      probe_.reset();
    } else if (now >= *probe_->firstRequest + probe_->window) {
      return Due::kUnanswered;
    }
  }
  if (probe_ && now >= probe_->nextRequest) return Due::kProbe;
  // Reporting a ping changes nothing here: kPing comes back until Sent is called.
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
  if (probe_) {
    earliest(probe_->nextRequest);
    if (probe_->firstRequest) earliest(*probe_->firstRequest + probe_->window);
  }
  return next;
}

void PeerLiveness::StartProbe(runtimex::Clock::time_point at, std::string why,
                              runtimex::Clock::duration window) {
  if (probe_) return;
  probe_ = Probe{at, std::nullopt, window};
  probeWhy_ = std::move(why);
}

void PeerLiveness::ProbeSent(runtimex::Clock::time_point now) {
  Sent(now);
  if (!probe_) return;
  // Only the first request opens the window, so resending does not extend it.
  if (!probe_->firstRequest) probe_->firstRequest = now;
  probe_->nextRequest = now + kProbeResend;
}

std::optional<runtimex::Clock::duration> SleepWatch::Woke(
    runtimex::Clock::time_point now, std::chrono::system_clock::time_point wall) {
  std::optional<runtimex::Clock::duration> away;
  if (now_) {
    // The larger difference decides: 1 s steady and 600 s wall gives 600 s, while a wall clock set
    // back gives a negative value and loses.
    const auto elapsed = std::max<runtimex::Clock::duration>(
        now - *now_, std::chrono::duration_cast<runtimex::Clock::duration>(wall - wall_));
    if (elapsed > kSleepTick + kSleepSlack) away = elapsed;
  }
  now_ = now;
  wall_ = wall;
  return away;
}

runtimex::Clock::duration PeerLiveness::Silence(runtimex::Clock::time_point now) const {
  return now - at(lastReceived_.load(std::memory_order_relaxed));
}

}  // namespace engine::session
