// The queues between layers and the way a worker waits on several of them.
//
//   Chan<T>  bounded FIFO; capacity 0 is a hand-over: Send returns only once
//            a receiver has taken the item. Closable.
//   Signal   one-shot event (a session's shutdown, "done", a context's end).
//   Select   waits until one of several receive cases or signals is ready,
//            or a deadline passes, and runs exactly one case.
//
// Every blocking call takes an optional cancel Signal so that a hand-over
// also watches the session's shutdown. A worker's loop:
//
//   std::optional<Bytes> in;
//   switch (Select({SignalCase(shutdown), queue->RecvCase(&in)}, nextTick)) {
//     case 0: return;                 // the session shuts down
//     case 1: if (!in) return; ...    // no value: the queue was closed
//     case -1: ...                    // nextTick passed
//   }
//   if (!out->Send(std::move(packet), &shutdown)) return;
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <vector>

namespace engine::runtimex {

using Clock = std::chrono::steady_clock;

// Internal: what a blocked caller waits on. Selectables notify it under
// their own lock (lock order: selectable, then waiter).
class Waiter {
 public:
  uint64_t Generation();
  void Notify();
  // Waits until the generation differs from `seen` or the deadline passes.
  void WaitChange(uint64_t seen, std::optional<Clock::time_point> deadline);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t gen_ = 0;
};

// Something a Waiter can watch. Registration does not change what the
// object holds, so it works on const objects (a shared read-only Signal).
class Selectable {
 public:
  virtual ~Selectable() = default;
  virtual void AddWaiter(Waiter* w) const = 0;
  virtual void RemoveWaiter(Waiter* w) const = 0;
};

// Keeps `w` registered on `s` (if any) for its lifetime.
class WaiterRegistration {
 public:
  WaiterRegistration(const Selectable* s, Waiter* w);
  ~WaiterRegistration();
  WaiterRegistration(const WaiterRegistration&) = delete;
  WaiterRegistration& operator=(const WaiterRegistration&) = delete;

 private:
  const Selectable* s_;
  Waiter* w_;
};

class Signal : public Selectable {
 public:
  void Fire();  // idempotent
  bool Fired() const;
  // Waits until fired; false when `timeout` passed first.
  bool Wait(std::optional<Clock::duration> timeout = std::nullopt) const;

  void AddWaiter(Waiter* w) const override;
  void RemoveWaiter(Waiter* w) const override;

 private:
  mutable std::mutex mu_;
  bool fired_ = false;
  mutable std::vector<Waiter*> waiters_;
};

// One case of Select: `ready` is tried with no lock held by Select and
// returns true when it fired (it then did its work). `source` is what to
// watch for changes; it may be null for a case that never becomes ready
// by itself (Select then only re-checks it when another source changes).
struct SelectCase {
  const Selectable* source;
  std::function<bool()> ready;
};

// Runs the first ready case (in order) and returns its index; returns -1
// when `deadline` passed with none ready. Put the shutdown case first so a
// busy input cannot hide it. A ready case also wins over a passed deadline,
// so a worker whose input never pauses checks its timer after each case too.
// Select with no cases and no deadline is a programming error.
int Select(std::initializer_list<SelectCase> cases,
           std::optional<Clock::time_point> deadline = std::nullopt);
int Select(const std::vector<SelectCase>& cases,
           std::optional<Clock::time_point> deadline = std::nullopt);

template <typename T>
class Chan : public Selectable {
 public:
  explicit Chan(size_t capacity = 0) : capacity_(capacity) {}

  // Blocks until there is room (capacity > 0) or a receiver took the item
  // (capacity 0). False when the channel is closed or `cancel` fired first;
  // then the item was not delivered (a pending hand-over is retracted).
  bool Send(T value, const Signal* cancel = nullptr);
  // Non-blocking: false when full or closed. Always false for capacity 0:
  // a hand-over cannot complete without waiting for the receiver.
  bool TrySend(T value);

  // Blocks until an item arrives. nullopt when closed and drained, or
  // `cancel` fired (a fired cancel wins over a waiting item).
  std::optional<T> Recv(const Signal* cancel = nullptr);

  // Non-blocking receive. `closed` is set when the channel is closed and
  // drained (a Select case should then fire with no value).
  std::optional<T> TryRecv(bool* closed = nullptr);

  // A Select case that stores the item in `*out` (nullopt when closed).
  SelectCase RecvCase(std::optional<T>* out);

  // Idempotent. Pending and later Sends fail; items already buffered can
  // still be received. Pending hand-overs (capacity 0) are retracted.
  void Close();
  bool Closed() const;
  // Buffered items; always 0 for capacity 0 (nothing is ever buffered).
  size_t Len() const;
  size_t Cap() const { return capacity_; }

  void AddWaiter(Waiter* w) const override;
  void RemoveWaiter(Waiter* w) const override;

 private:
  struct Entry {
    uint64_t id;  // identifies a pending hand-over so its sender can retract it
    T value;
  };

  bool sendBuffered(T& value, const Signal* cancel);
  bool handOver(T value, const Signal* cancel);
  bool pendingLocked(uint64_t id) const;
  void NotifyLocked();

  const size_t capacity_;
  mutable std::mutex mu_;
  std::deque<Entry> items_;
  uint64_t nextId_ = 0;
  bool closed_ = false;
  mutable std::vector<Waiter*> waiters_;
};

// Case helpers.
SelectCase SignalCase(const Signal& s);

}  // namespace engine::runtimex

#include "core/engine/runtimex/chan_impl.h"
