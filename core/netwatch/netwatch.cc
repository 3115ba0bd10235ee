/*
 * Puts network changes into words, works out when a burst of them should be acted on, and wakes
 * subscribers through queues the feed holds only weakly.
 */
#include "core/netwatch/netwatch.h"

#include <algorithm>

namespace core::netwatch {

using engine::runtimex::Clock;

std::string Describe(const Change& c) {
  switch (c.kind) {
    case Change::Kind::kAddressAdded: return "address added " + c.subject;
    case Change::Kind::kAddressRemoved: return "address removed " + c.subject;
    case Change::Kind::kAddressChanged: return "address changed " + c.subject;
    case Change::Kind::kRouteAdded: return "route added " + c.subject;
    case Change::Kind::kRouteRemoved: return "route removed " + c.subject;
    case Change::Kind::kRouteChanged: return "route changed " + c.subject;
    case Change::Kind::kLinkUp: return "link " + c.subject + " up";
    case Change::Kind::kLinkDown: return "link " + c.subject + " down";
    case Change::Kind::kLost: return "notifications lost";
  }
  return "change";
}

void Debounce::Note(Clock::time_point now) {
  if (!first_) first_ = now;
  last_ = now;
}

std::optional<Clock::time_point> Debounce::Due() const {
  if (!first_) return std::nullopt;
  // Changes every 250 ms from 0 to 1250 give min(1550, 1500), so action falls due at 1500 ms even
  // if more arrive.
  return std::min(last_ + kQuiet, *first_ + kMaxDelay);
}

std::shared_ptr<ChangeFeed::Queue> ChangeFeed::Subscribe() {
  auto q = std::make_shared<Queue>(1);
  std::lock_guard lock(mu_);
  subscribers_.push_back(q);
  return q;
}

void ChangeFeed::Publish() {
  std::lock_guard lock(mu_);
  // A dropped subscription leaves the list at the next publish, not when its holder lets go.
  std::erase_if(subscribers_, [](const std::weak_ptr<Queue>& w) { return w.expired(); });
  for (const auto& w : subscribers_) {
    // The last holder can still let go after the sweep above.
    if (auto q = w.lock()) (void)q->TrySend(true);
  }
}

}  // namespace core::netwatch
