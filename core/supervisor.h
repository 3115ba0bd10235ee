// The process frame: command line, start-up order, the supervisor loop that
// runs one tunnel session after another, the byte-counter ticker and the
// stdin watcher.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/engine/runtimex/context.h"
#include "core/engine/runtimex/error.h"
#include "core/events.h"
#include "core/netwatch/netwatch.h"
#include "core/session_settings.h"
#include "core/tunnel_net.h"

namespace core {

using SessionRunner = std::function<engine::Error(const engine::runtimex::Context& stop,
                                                  const std::string& configPath,
                                                  const std::function<void()>& onConnected)>;

// A session runner's error carries this when the configuration file cannot
// be used. Nothing will change that by retrying, so the supervisor ends the
// process with code 2 and the error's text on standard error, and no event.
extern const engine::Error ErrUnusableConfig;

struct Flags {
  std::string config;
  std::string listen = "127.0.0.1:0";
};

// The parse's outcome: flags to run with, or an exit code with the text the
// parser wants on standard error (help goes there too, as usage text does).
struct FlagParse {
  std::optional<Flags> flags;
  int exitCode = 0;
  std::string message;
};

std::string usageText(std::string_view program);
// `args` excludes the program name. Flags look like -name value, -name=value
// (or with two dashes); parsing stops at the first non-flag or "--".
FlagParse parseFlags(std::string_view program, const std::vector<std::string>& args);

// What the supervisor needs from the outside world, as seams for tests.
struct SupervisorDeps {
  SessionRunner runSession;
  std::function<void(const Event&)> emit;
  // Waits `d` or until `stop` ends, whichever comes first.
  std::function<void(const engine::runtimex::Context& stop, std::chrono::nanoseconds d)> sleep;
  // The time, for how long a session was up; the steady clock when unset.
  std::function<engine::runtimex::Clock::time_point()> now;
  // The back-off.
  SessionSettings settings;
};

inline constexpr std::chrono::nanoseconds kBadAuthWait = std::chrono::seconds(3);
inline constexpr int kBadAuthRetries = 2;
// The wait after a lost session doubles up to this many times its first
// value (2 s: 2, 4, 8, 16, 32, 32, ...).
inline constexpr int kBackoffCapFactor = 16;
// After the server went away the waits start at this fraction of the first
// (2 s: at once, then 0.5, 1, 2, 4, ... 32 s).
inline constexpr int kServerGoneBackoffDivisor = 4;

// Runs sessions until the stop context ends (returns 0), the first
// connection cannot be made (emits "failed", returns 1) or the configuration
// is unusable (returns 2, see ErrUnusableConfig). A session the server ended
// (its exit notification, the connection closed, silence past ping-restart)
// is followed by the next attempt at once when it was up at least as long
// as the first wait, and the waits after that start small.
int superviseSessions(const engine::runtimex::Context& stop,
                      const std::function<void()>& cancelStop, const std::string& configPath,
                      const std::string& listenAddr, const SupervisorDeps& deps);

// Calls `tick` every `period` until destroyed.
class Ticker {
 public:
  Ticker(std::chrono::nanoseconds period, std::function<void()> tick);
  ~Ticker();
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

 private:
  engine::runtimex::Signal stop_;
  std::thread thread_;
};

// The supervisor's wait between sessions in the process: `d`, or less when
// the machine's network changes meanwhile (once the burst of changes has
// settled: a network that came back is tried at once), or until `stop` ends.
void waitOrNetworkChange(const engine::runtimex::Context& stop, std::chrono::nanoseconds d,
                         netwatch::ChangeFeed::Queue& changes);

// Drains standard input on a detached thread; calls `onEnd` at its end or
// on a read error.
void startStdinWatcher(std::function<void()> onEnd);

// The process's session runner (runSession in core/session_runner.h): a
// SessionRunner that is also handed what the session passes on to the rest
// of the process.
using ProcessSessionRunner = std::function<engine::Error(
    const engine::runtimex::Context& stop, const std::string& configPath,
    const SessionSettings& settings, SessionOutputs out, const std::function<void()>& onConnected)>;

// The whole process: it owns the process state (core/process_state.h) and
// hands it to the proxy, the ticker and every session. Returns the exit
// code unless the stdin watcher ends the process first. The timers come from
// VELMORA_CORE_TIMERS (core/session_settings.h); a bad value exits with 2.
int coreMain(int argc, char** argv, const ProcessSessionRunner& runSession);

}  // namespace core
