// Name lookups through lwIP's DNS client, for one stack. A lookup asks for
// the name's IPv4 address and, when the answer has none, for its IPv6
// address (or for one family only). Concurrent lookups of one name share
// one query; when lwIP's table of pending queries is full
// a lookup waits for room instead of failing; answers are kept for their
// TTL (at most an hour). A fresh lookup skips the kept answers and always
// waits for a query sent from then on or still in flight. Internal to the
// netstack; every call is made with lwIP's core lock held.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/engine/runtimex/chan.h"
#include "core/engine/runtimex/error.h"

extern "C" {
#include "lwip/ip_addr.h"
}

namespace core::netstack {

// One caller waiting for an answer.
class LookupWaiter {
 public:
  virtual ~LookupWaiter() = default;
  // Called once, with the core lock held; must not call into lwIP.
  virtual void Complete(engine::Result<ip_addr_t> addr) = 0;
  // True once the caller stopped waiting (its time-out passed).
  virtual bool Abandoned() const = 0;
};

class Resolver : public std::enable_shared_from_this<Resolver> {
 public:
  // Kept answers; the oldest go first beyond this.
  static constexpr size_t kCacheEntries = 256;

  // What a lookup asks for.
  enum class Family { kIPv4ThenIPv6, kIPv4, kIPv6 };

  // `host` is a valid name in any case. Returns the kept answer when there
  // is one (and !fresh); otherwise `w` is completed once the answer, a
  // failure or the query's time-out comes (possibly before this returns).
  std::optional<ip_addr_t> Lookup(const std::string& host, bool fresh,
                                  std::shared_ptr<LookupWaiter> w,
                                  Family family = Family::kIPv4ThenIPv6);
  // Completes every waiting caller with `err` and forgets the kept answers.
  void FailAll(const engine::Error& err);

  size_t CachedForTests() const { return cache_.size(); }

 private:
  struct Query {
    std::string name;  // lower case
    std::string key;   // the name and the family: inFlight_'s and cache_'s key
    Family family;
    std::vector<std::shared_ptr<LookupWaiter>> waiters;
    std::weak_ptr<Resolver> owner;
  };
  struct Kept {
    ip_addr_t addr;
    engine::runtimex::Clock::time_point expires;
  };

  void start(const std::shared_ptr<Query>& q);
  void finish(const std::shared_ptr<Query>& q, engine::Result<ip_addr_t> addr, uint32_t ttl);
  void keep(const std::string& key, const ip_addr_t& addr, uint32_t ttl);
  void startWaiting();

  std::unordered_map<std::string, std::shared_ptr<Query>> inFlight_;
  // Queries that found lwIP's table full, in arrival order.
  std::deque<std::shared_ptr<Query>> waitingForRoom_;
  std::unordered_map<std::string, Kept> cache_;
  bool drainPosted_ = false;
};

}  // namespace core::netstack
