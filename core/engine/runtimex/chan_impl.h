// Template bodies of Chan<T>; included by chan.h only.
#pragma once

#include <algorithm>
#include <utility>

namespace engine::runtimex {

// Capacity never changes after construction, so the mode is chosen without a lock. sendBuffered
// gets the value by reference and moves from it only in the push that succeeds, so a failed try
// leaves it intact for the next.
template <typename T>
bool Chan<T>::Send(T value, const Signal* cancel) {
  if (capacity_ == 0) {
    return handOver(std::move(value), cancel);
  }
  return sendBuffered(value, cancel);
}

template <typename T>
bool Chan<T>::sendBuffered(T& value, const Signal* cancel) {
  // Fast path: room now and no cancel; no registration needed.
  auto tryPush = [&]() -> int {  // 1 sent, 0 wait, -1 failed
    // Tested before room is looked at, so a fired cancel fails the send even when the buffer has
    // space.
    if (cancel != nullptr && cancel->Fired()) {
      return -1;
    }
    std::lock_guard lock(mu_);
    if (closed_) {
      return -1;
    }
    if (items_.size() < capacity_) {
      items_.push_back(Entry{nextId_++, std::move(value)});
      NotifyLocked();
      return 1;
    }
    return 0;
  };
  if (int r = tryPush(); r != 0) {
    return r > 0;
  }
  // Registration comes before the retry: room freed between the fast path and this point is found
  // by the next tryPush, and a later change reaches the waiter. The registrations are destroyed
  // before w, so neither source keeps a pointer to a dead waiter.
  Waiter w;
  WaiterRegistration onChan(this, &w);
  WaiterRegistration onCancel(cancel, &w);
  for (;;) {
    // Must be read before trying. A change between the try and the wait then makes the generation
    // differ from seen, and WaitChange returns at once instead of sleeping through it.
    const uint64_t seen = w.Generation();
    if (int r = tryPush(); r != 0) {
      return r > 0;
    }
    w.WaitChange(seen, std::nullopt);
  }
}

template <typename T>
bool Chan<T>::handOver(T value, const Signal* cancel) {
  if (cancel != nullptr && cancel->Fired()) {
    return false;
  }
  uint64_t id;
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      return false;
    }
    id = nextId_++;
    // With capacity 0, items_ holds offers, one per sender waiting here, not buffered items. The
    // id lets this sender find its own offer again among the others.
    items_.push_back(Entry{id, std::move(value)});
    NotifyLocked();
  }
  Waiter w;
  WaiterRegistration onChan(this, &w);
  WaiterRegistration onCancel(cancel, &w);
  for (;;) {
    const uint64_t seen = w.Generation();
    const bool canceled = cancel != nullptr && cancel->Fired();
    {
      std::lock_guard lock(mu_);
      // Checked before cancel and close: if a receiver took the item just as either happened, the
      // send did succeed and must be reported so.
      if (!pendingLocked(id)) {
        return true;  // a receiver took it
      }
      if (canceled || closed_) {
        // Retract: the item must not be delivered after we said it was not.
        items_.erase(std::find_if(items_.begin(), items_.end(),
                                  [id](const Entry& e) { return e.id == id; }));
        return false;
      }
    }
    w.WaitChange(seen, std::nullopt);
  }
}

template <typename T>
bool Chan<T>::pendingLocked(uint64_t id) const {
  return std::any_of(items_.begin(), items_.end(), [id](const Entry& e) { return e.id == id; });
}

template <typename T>
bool Chan<T>::TrySend(T value) {
  if (capacity_ == 0) {
    return false;
  }
  std::lock_guard lock(mu_);
  if (closed_ || items_.size() >= capacity_) {
    return false;
  }
  items_.push_back(Entry{nextId_++, std::move(value)});
  NotifyLocked();
  return true;
}

template <typename T>
std::optional<T> Chan<T>::TryRecv(bool* closed) {
  std::lock_guard lock(mu_);
  // A closed hand-over channel delivers nothing: its senders are retracting.
  const bool deliverable = !items_.empty() && !(capacity_ == 0 && closed_);
  if (!deliverable) {
    if (closed != nullptr) {
      *closed = closed_;
    }
    return std::nullopt;
  }
  std::optional<T> out(std::move(items_.front().value));
  items_.pop_front();
  if (closed != nullptr) {
    *closed = false;
  }
  // Wakes senders: a buffered one now finds room, a hand-over one finds its id gone and returns
  // true.
  NotifyLocked();
  return out;
}

template <typename T>
std::optional<T> Chan<T>::Recv(const Signal* cancel) {
  // Skipped once cancel has fired, so that the signal case, listed first in the Select below, wins
  // and a waiting item stays queued.
  if (cancel == nullptr || !cancel->Fired()) {
    bool closed = false;
    if (auto v = TryRecv(&closed); v || closed) {
      return v;
    }
  }
  std::optional<T> out;
  if (cancel != nullptr) {
    if (Select({SignalCase(*cancel), RecvCase(&out)}) == 0) {
      return std::nullopt;
    }
  } else {
    Select({RecvCase(&out)});
  }
  return out;
}

template <typename T>
SelectCase Chan<T>::RecvCase(std::optional<T>* out) {
  // The case keeps plain pointers to the channel and to out, so both must outlive the Select that
  // uses it.
  return SelectCase{this, [this, out]() {
                      bool closed = false;
                      std::optional<T> v = TryRecv(&closed);
                      if (v) {
                        *out = std::move(v);
                        return true;
                      }
                      if (closed) {
                        out->reset();
                        return true;
                      }
                      return false;
                    }};
}

template <typename T>
void Chan<T>::Close() {
  std::lock_guard lock(mu_);
  if (closed_) {
    return;
  }
  closed_ = true;
  // Entries are left in place: buffered items can still be drained, and each woken hand-over
  // sender removes its own offer.
  NotifyLocked();
}

template <typename T>
bool Chan<T>::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

template <typename T>
size_t Chan<T>::Len() const {
  if (capacity_ == 0) {
    return 0;
  }
  std::lock_guard lock(mu_);
  return items_.size();
}

template <typename T>
void Chan<T>::AddWaiter(Waiter* w) const {
  std::lock_guard lock(mu_);
  waiters_.push_back(w);
}

template <typename T>
void Chan<T>::RemoveWaiter(Waiter* w) const {
  std::lock_guard lock(mu_);
  // Taking mu_ means no NotifyLocked is still using w once this returns, so the caller may then
  // destroy it.
  waiters_.erase(std::remove(waiters_.begin(), waiters_.end(), w), waiters_.end());
}

template <typename T>
void Chan<T>::NotifyLocked() {
  // Wakes all waiters, since the list mixes senders and receivers and does not tell who can
  // proceed. Each one retries and waits again if it lost. The caller holds mu_.
  for (Waiter* w : waiters_) {
    w->Notify();
  }
}

}  // namespace engine::runtimex
