// The timers of the process's sessions and of the supervisor between them.
// The product runs with the defaults. Tests shorten them through the
// environment variable VELMORA_CORE_TIMERS, which is not for users:
//
//   VELMORA_CORE_TIMERS=health=1s,health-timeout=500ms,handshake=10s,backoff=200ms,hold=2s
//
// any of the names, in any order, each a whole number of "ms" or "s".
#pragma once

#include <chrono>
#include <string_view>

#include "core/engine/runtimex/error.h"

namespace core {

struct SessionSettings {
  // The health checker looks a name up through the tunnel every period,
  // each lookup bounded by the time-out; three silent checks in a row end
  // the session.
  std::chrono::nanoseconds healthPeriod = std::chrono::seconds(20);
  std::chrono::nanoseconds healthTimeout = std::chrono::seconds(8);
  // How long a session may take to come up: dial and handshake (at most the
  // engine's own 60 s).
  std::chrono::nanoseconds handshakeWindow = std::chrono::seconds(60);
  // The first wait after a lost session; it doubles up to 16 times this.
  std::chrono::nanoseconds backoff = std::chrono::seconds(2);
  // How long the proxy holds a new connection while no tunnel is ready
  // (reconnecting, or no way to the server for now) before it refuses it.
  std::chrono::nanoseconds proxyHold = std::chrono::seconds(15);
};

inline constexpr const char* kTimersEnv = "VELMORA_CORE_TIMERS";

// The defaults with what `text` (VELMORA_CORE_TIMERS's form) changes; an
// empty text changes nothing. Fails with the offending item.
engine::Result<SessionSettings> parseSessionSettings(std::string_view text);

}  // namespace core
