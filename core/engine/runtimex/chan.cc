/*
 * Lets a thread wait for whichever of several sources becomes ready first, or for a deadline.
 * Select registers one Waiter with the sources, polls the cases and sleeps until a source raises
 * the waiter's generation, then polls again; a notification is only a hint to look once more.
 * Signal is a one-shot source that stays fired.
 */
#include "core/engine/runtimex/chan.h"

#include <algorithm>
#include <memory>

#include "core/engine/runtimex/runtimex.h"

namespace engine::runtimex {

uint64_t Waiter::Generation() {
  std::lock_guard lock(mu_);
  return gen_;
}

void Waiter::Notify() {
  {
    std::lock_guard lock(mu_);
    ++gen_;
  }
  cv_.notify_all();
}

void Waiter::WaitChange(uint64_t seen, std::optional<Clock::time_point> deadline) {
  std::unique_lock lock(mu_);
  auto changed = [&] { return gen_ != seen; };
  if (deadline) {
    cv_.wait_until(lock, *deadline, changed);
  } else {
    cv_.wait(lock, changed);
  }
}

WaiterRegistration::WaiterRegistration(const Selectable* s, Waiter* w) : s_(s), w_(w) {
  if (s_ != nullptr) {
    s_->AddWaiter(w_);
  }
}

WaiterRegistration::~WaiterRegistration() {
  if (s_ != nullptr) {
    s_->RemoveWaiter(w_);
  }
}

// Notifies with mu_ held, so RemoveWaiter cannot return in the middle of the loop and no Waiter on
// a Select stack dies while it is being notified.
void Signal::Fire() {
  std::lock_guard lock(mu_);
  if (fired_) {
    return;
  }
  fired_ = true;
  for (Waiter* w : waiters_) {
    w->Notify();
  }
}

bool Signal::Fired() const {
  std::lock_guard lock(mu_);
  return fired_;
}

bool Signal::Wait(std::optional<Clock::duration> timeout) const {
  if (Fired()) {
    return true;
  }
  std::optional<Clock::time_point> deadline;
  if (timeout) {
    deadline = Clock::now() + *timeout;
  }
  return Select({SignalCase(*this)}, deadline) == 0;
}

void Signal::AddWaiter(Waiter* w) const {
  std::lock_guard lock(mu_);
  waiters_.push_back(w);
}

void Signal::RemoveWaiter(Waiter* w) const {
  std::lock_guard lock(mu_);
  waiters_.erase(std::remove(waiters_.begin(), waiters_.end(), w), waiters_.end());
}

// The case keeps a pointer and a reference to s, so s must outlive it.
SelectCase SignalCase(const Signal& s) {
  return SelectCase{&s, [&s] { return s.Fired(); }};
}

namespace {

// The lowest index wins, so the order of the cases is their priority.
int firstReady(const std::vector<SelectCase>& cases) {
  for (size_t i = 0; i < cases.size(); ++i) {
    if (cases[i].ready()) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

}  // namespace

int Select(const std::vector<SelectCase>& cases, std::optional<Clock::time_point> deadline) {
  Assert(!cases.empty() || deadline.has_value(), "select with no cases and no deadline");
  if (int i = firstReady(cases); i >= 0) {
    return i;
  }
  // Declared before regs, so the registrations are undone before the waiter they point to is
  // destroyed.
  Waiter w;
  std::vector<std::unique_ptr<WaiterRegistration>> regs;
  regs.reserve(cases.size());
  for (const SelectCase& c : cases) {
    regs.push_back(std::make_unique<WaiterRegistration>(c.source, &w));
  }
  for (;;) {
    // Read the generation before looking, so a change made while we look
    // shows up as a new generation and WaitChange returns at once.
    const uint64_t seen = w.Generation();
    // Looked at before the deadline, so a ready case wins even when time has run out.
    if (int i = firstReady(cases); i >= 0) {
      return i;
    }
    if (deadline && Clock::now() >= *deadline) {
      return -1;
    }
    w.WaitChange(seen, deadline);
  }
}

int Select(std::initializer_list<SelectCase> cases, std::optional<Clock::time_point> deadline) {
  return Select(std::vector<SelectCase>(cases), deadline);
}

}  // namespace engine::runtimex
