#include "core/engine/runtimex/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace engine::runtimex {

const Error ErrCanceled = Error::NewError("context canceled");
const Error ErrDeadlineExceeded = Error::NewError("context deadline exceeded");

struct Context::State {
  Signal done;
  std::optional<Clock::time_point> deadline;
  // Stopped once this context ended; children listen to its token.
  std::stop_source source;

  std::mutex mu;
  Error err;
  bool ended = false;
  uint64_t timerId = 0;  // non-zero while a deadline timer is armed

  // Ends a child with its parent's reason. Run by the parent's stop
  // request, while the parent is alive.
  struct EndWithParent {
    State* child;
    State* parent;
    void operator()() const {
      Error why;
      {
        std::lock_guard lock(parent->mu);
        why = parent->err;
      }
      child->End(why);
    }
  };
  // Set for the children of any context but Background.
  std::optional<std::stop_callback<EndWithParent>> parentEnds;

  ~State();
  void End(const Error& why);
};

namespace {

// One thread ends every context whose deadline passed. Deadlines are rare
// and coarse, so a single ordered map is enough.
class Timers {
 public:
  static Timers& Get() {
    static Timers* t = new Timers();  // never destroyed: contexts may outlive statics
    return *t;
  }

  uint64_t Arm(Clock::time_point at, std::weak_ptr<Context::State> s) {
    std::lock_guard lock(mu_);
    const uint64_t id = ++nextId_;
    due_.emplace(Key{at, id}, std::move(s));
    if (!started_) {
      started_ = true;
      std::thread([this] { run(); }).detach();
    }
    cv_.notify_one();
    return id;
  }

  void Disarm(Clock::time_point at, uint64_t id) {
    std::lock_guard lock(mu_);
    due_.erase(Key{at, id});
  }

 private:
  using Key = std::pair<Clock::time_point, uint64_t>;

  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (due_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = due_.begin();
      // A copy: the entry may be disarmed (erased) while we wait.
      const Clock::time_point at = first->first.first;
      if (Clock::now() < at) {
        cv_.wait_until(lock, at);
        continue;
      }
      std::weak_ptr<Context::State> weak = std::move(first->second);
      due_.erase(first);
      lock.unlock();
      if (auto s = weak.lock()) {
        s->End(ErrDeadlineExceeded);
      }
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<Key, std::weak_ptr<Context::State>> due_;
  uint64_t nextId_ = 0;
  bool started_ = false;
};

}  // namespace

// A context dropped without ending must not leave its timer behind.
Context::State::~State() {
  // First: waits for a parent's stop request that is ending this context
  // right now, and keeps later ones away.
  parentEnds.reset();
  if (timerId != 0) {
    Timers::Get().Disarm(*deadline, timerId);
  }
}

void Context::State::End(const Error& why) {
  uint64_t timer = 0;
  {
    std::lock_guard lock(mu);
    if (ended) {
      return;
    }
    ended = true;
    err = why;
    timer = timerId;
    timerId = 0;
  }
  // Err() is set before Done fires and before the stop request, so a woken
  // waiter and every child always see it.
  done.Fire();
  if (timer != 0) {
    Timers::Get().Disarm(*deadline, timer);
  }
  source.request_stop();
}

Context Context::Background() {
  static const std::shared_ptr<State> bg = std::make_shared<State>();
  return Context(bg);
}

std::pair<Context, std::function<void()>> Context::WithDeadline(const Context& parent,
                                                                Clock::time_point t) {
  auto s = std::make_shared<State>();
  const std::shared_ptr<State>& p = parent.state_;
  // Without an earlier parent deadline the child keeps its own (max = none);
  // otherwise the parent ends first and passes its reason on.
  const bool armOwn = t != Clock::time_point::max() && (!p->deadline || t < *p->deadline);
  s->deadline = armOwn ? std::optional<Clock::time_point>(t) : p->deadline;

  if (p != Background().state_) {
    // Runs at once when the parent already ended.
    s->parentEnds.emplace(p->source.get_token(), State::EndWithParent{s.get(), p.get()});
  }

  if (armOwn) {
    if (Clock::now() >= t) {
      s->End(ErrDeadlineExceeded);
    } else {
      const uint64_t id = Timers::Get().Arm(t, s);
      bool endedMeanwhile = false;
      {
        std::lock_guard lock(s->mu);
        if (s->ended) {
          endedMeanwhile = true;
        } else {
          s->timerId = id;
        }
      }
      if (endedMeanwhile) {
        Timers::Get().Disarm(t, id);
      }
    }
  }

  std::weak_ptr<State> weak = s;
  auto cancel = [weak] {
    if (auto st = weak.lock()) {
      st->End(ErrCanceled);
    }
  };
  return {Context(std::move(s)), std::move(cancel)};
}

std::pair<Context, std::function<void()>> Context::WithCancel(const Context& parent) {
  return WithDeadline(parent, Clock::time_point::max());
}

std::pair<Context, std::function<void()>> Context::WithTimeout(const Context& parent,
                                                               Clock::duration d) {
  const Clock::time_point now = Clock::now();
  // Saturate: a huge timeout means "no deadline", not an overflow into the past.
  if (d >= Clock::time_point::max() - now) {
    return WithCancel(parent);
  }
  return WithDeadline(parent, now + d);
}

const Signal& Context::Done() const { return state_->done; }

std::stop_token Context::StopToken() const { return state_->source.get_token(); }

Error Context::Err() const {
  std::lock_guard lock(state_->mu);
  return state_->err;
}

std::optional<Clock::time_point> Context::Deadline() const { return state_->deadline; }

}  // namespace engine::runtimex
