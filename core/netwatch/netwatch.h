// The machine's network changes, for the sessions to follow: addresses and
// routes that come and go and links that go up or down, from the system's
// own notifications (Linux: rtnetlink, netwatch_posix.cc; Windows: the IP
// Helper's NotifyUnicastIpAddressChange and NotifyRouteChange2,
// netwatch_win.cc). A change only says "look again": what it means for a
// session (a new socket, a probe, nothing) is decided by looking at the
// way to the server then.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/runtimex/chan.h"
#include "core/engine/runtimex/error.h"

namespace core::netwatch {

struct Change {
  enum class Kind {
    kAddressAdded,
    kAddressRemoved,
    kAddressChanged,
    kRouteAdded,
    kRouteRemoved,
    kRouteChanged,
    kLinkUp,
    kLinkDown,
    kLost,  // the system dropped notifications: anything may have changed
  };
  Kind kind;
  // The address or the route's destination with its prefix length
  // ("10.0.0.5/24", "0.0.0.0/0", "fd00::/64"), the link's interface index;
  // empty for kLost.
  std::string subject;

  bool operator==(const Change&) const = default;
};

// "address added 10.0.0.5/24", "route removed 0.0.0.0/0", "link 3 down",
// "notifications lost".
std::string Describe(const Change& c);

using ChangeHandler = std::function<void(const Change&)>;

// Watches the system from the moment it is made until it is destroyed
// (which waits for a handler call in progress).
class Watcher {
 public:
  virtual ~Watcher() = default;
};

// The system's notifications; `onChange` runs on a thread of the watcher's
// (Linux) or of the system's (Windows), one call at a time.
engine::Result<std::unique_ptr<Watcher>> WatchSystem(ChangeHandler onChange);

// Changes come in bursts (an address goes, another comes, routes follow):
// act once the network has been quiet for kQuiet after the last change, and
// at the latest kMaxDelay after the first.
class Debounce {
 public:
  static constexpr std::chrono::milliseconds kQuiet{300};
  static constexpr std::chrono::milliseconds kMaxDelay{1500};

  void Note(engine::runtimex::Clock::time_point now);
  // When to act; empty while nothing is pending.
  std::optional<engine::runtimex::Clock::time_point> Due() const;
  // Acted on: nothing pending any more.
  void Reset() { first_.reset(); }

 private:
  std::optional<engine::runtimex::Clock::time_point> first_;
  engine::runtimex::Clock::time_point last_;
};

// The process's parts that follow the changes (each session, the
// supervisor between sessions) subscribe here; the watcher publishes.
class ChangeFeed {
 public:
  using Queue = engine::runtimex::Chan<bool>;

  // A queue of one slot that every later change fills (a full slot already
  // says "something changed"); it stays subscribed while the caller holds it.
  std::shared_ptr<Queue> Subscribe();
  void Publish();

 private:
  std::mutex mu_;
  std::vector<std::weak_ptr<Queue>> subscribers_;
};

}  // namespace core::netwatch
