#include "core/tunnel_net.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <chrono>
#include <optional>

#include "core/loop_thread.h"

namespace core {

using engine::Error;
using engine::Result;
using engine::model::NetConn;
using engine::runtimex::Clock;
using engine::runtimex::Context;

const std::vector<std::string> dnsServers = {"8.8.8.8", "1.1.1.1"};

const engine::Error ErrTunnelNotReady = engine::Error::NewError("tunnel not ready");

namespace {

// A blocking dial without a deadline still ends: the stack gives up on an
// unanswered connect by itself long before this.
constexpr Clock::duration kNoDeadline = std::chrono::hours(1);

// A blocking dial's outcome, handed over from the loop; the stream of a dial
// its caller gave up on is dropped on the loop.
struct PendingDial {
  std::mutex mu;
  bool abandoned = false;
  Error err;
  std::unique_ptr<Stream> stream;
  engine::runtimex::Signal done;
};

}  // namespace

TunnelNet::TunnelNet() = default;
TunnelNet::~TunnelNet() = default;

Result<std::shared_ptr<NetConn>> TunnelNet::DialContext(const Context& ctx,
                                                        std::string_view network,
                                                        std::string_view address) {
  const std::string what = "dial " + std::string(network) + " " + std::string(address);
  if (Error err = ctx.Err()) return err.Wrap(what);
  std::shared_ptr<LoopThread> loop;
  {
    std::lock_guard<std::mutex> lock(loopMu_);
    if (!loop_) loop_ = std::make_shared<LoopThread>();
    loop = loop_;
  }
  Clock::duration timeout = kNoDeadline;
  if (auto deadline = ctx.Deadline()) {
    timeout = std::clamp<Clock::duration>(*deadline - Clock::now(), {}, kNoDeadline);
  }
  auto pending = std::make_shared<PendingDial>();
  AsyncDial(loop->Executor(), network, address, timeout,
            [pending](Error err, std::unique_ptr<Stream> s) {
              std::lock_guard<std::mutex> lock(pending->mu);
              if (pending->abandoned) return;  // `s` ends here, on its loop
              pending->err = std::move(err);
              pending->stream = std::move(s);
              pending->done.Fire();
            });
  engine::runtimex::Select(
      {engine::runtimex::SignalCase(ctx.Done()), engine::runtimex::SignalCase(pending->done)});
  std::unique_ptr<Stream> s;
  {
    std::lock_guard<std::mutex> lock(pending->mu);
    if (!pending->done.Fired()) {
      pending->abandoned = true;
      return ctx.Err().Wrap(what);
    }
    if (pending->err) return std::move(pending->err);
    s = std::move(pending->stream);
  }
  // The stream is destroyed on its loop, which lives as long as the stream.
  return std::shared_ptr<NetConn>(s.release(),
                                  [loop](NetConn* c) { loop->Run([c] { delete c; }); });
}

// What the current tunnel shares with the dials it has in hand, which may
// outlive it on their event loops.
struct CurrentTunnel::State : std::enable_shared_from_this<State> {
  // A dial, from its request until its handler ran. Each is handed to a
  // handle, or failed by its timer, once.
  struct Dial {
    Executor ex;
    std::string network, address;
    Clock::duration timeout;
    DialHandler done;
    Clock::time_point holdUntil;
    std::unique_ptr<boost::asio::steady_timer> timer;  // made and used on `ex`
    std::atomic<bool> taken{false};
  };

  std::atomic<std::shared_ptr<TunnelNet>> net;
  std::atomic<bool> held{false};
  std::atomic<Clock::rep> holdTime{0};
  std::mutex mu;
  std::vector<std::shared_ptr<Dial>> waiting;

  // The handle dials may use now: none while held.
  std::shared_ptr<TunnelNet> ready() const {
    if (held.load(std::memory_order_acquire)) return nullptr;
    return net.load(std::memory_order_acquire);
  }

  // Through the ready handle, else waiting for one until the dial's hold
  // ends.
  void dial(std::shared_ptr<Dial> d) {
    if (auto r = ready()) return through(r, std::move(d));
    const Clock::duration left = d->holdUntil - Clock::now();
    if (left <= Clock::duration::zero()) {
      boost::asio::post(d->ex, [d] { d->done(ErrTunnelNotReady, nullptr); });
      return;
    }
    {
      std::lock_guard lock(mu);
      waiting.push_back(d);
    }
    boost::asio::post(d->ex, [d, self = shared_from_this(), left] {
      if (d->taken.load()) return;
      d->timer = std::make_unique<boost::asio::steady_timer>(d->ex, left);
      d->timer->async_wait([d, self](const boost::system::error_code&) {
        if (d->taken.exchange(true)) return;
        {
          std::lock_guard lock(self->mu);
          std::erase(self->waiting, d);
        }
        d->done(ErrTunnelNotReady, nullptr);
      });
    });
    // A handle that came while this dial was being queued.
    if (auto r = ready()) wake(r);
  }

  // A dial that failed because its handle went away meanwhile (its session
  // ended: the handle is taken out before the stack closes) waits for the
  // next one, within its hold.
  void through(const std::shared_ptr<TunnelNet>& via, std::shared_ptr<Dial> d) {
    via->AsyncDial(d->ex, d->network, d->address, d->timeout,
                   [self = shared_from_this(), via, d](Error err, std::unique_ptr<Stream> s) {
                     if (err && self->net.load(std::memory_order_acquire) != via &&
                         Clock::now() < d->holdUntil) {
                       auto again = std::make_shared<Dial>();
                       again->ex = d->ex;
                       again->network = d->network;
                       again->address = d->address;
                       again->timeout = d->timeout;
                       again->done = std::move(d->done);
                       again->holdUntil = d->holdUntil;
                       self->dial(std::move(again));
                       return;
                     }
                     d->done(std::move(err), std::move(s));
                   });
  }

  // Lets every waiting dial go through `via`.
  void wake(const std::shared_ptr<TunnelNet>& via) {
    std::vector<std::shared_ptr<Dial>> dials;
    {
      std::lock_guard lock(mu);
      dials.swap(waiting);
    }
    for (auto& d : dials) {
      if (d->taken.exchange(true)) continue;
      boost::asio::post(d->ex, [self = shared_from_this(), d, via] {
        if (d->timer) d->timer->cancel();
        self->through(via, d);
      });
    }
  }
};

CurrentTunnel::CurrentTunnel() : state_(std::make_shared<State>()) {}
CurrentTunnel::~CurrentTunnel() = default;

std::shared_ptr<TunnelNet> CurrentTunnel::Load() const {
  return state_->net.load(std::memory_order_acquire);
}

void CurrentTunnel::Store(std::shared_ptr<TunnelNet> net) {
  state_->net.store(std::move(net), std::memory_order_release);
  if (auto r = state_->ready()) state_->wake(r);
}

void CurrentTunnel::Clear(const std::shared_ptr<TunnelNet>& net) {
  std::shared_ptr<TunnelNet> expected = net;
  state_->net.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel);
}

void CurrentTunnel::Hold(bool held) {
  state_->held.store(held, std::memory_order_release);
  if (auto r = state_->ready()) state_->wake(r);
}

void CurrentTunnel::SetHoldTime(Clock::duration d) {
  state_->holdTime.store(d.count(), std::memory_order_relaxed);
}

void CurrentTunnel::AsyncDial(Executor ex, std::string_view network, std::string_view address,
                              Clock::duration timeout, DialHandler done) {
  auto d = std::make_shared<State::Dial>();
  d->ex = std::move(ex);
  d->network = network;
  d->address = address;
  d->timeout = timeout;
  d->done = std::move(done);
  d->holdUntil = Clock::now() + Clock::duration(state_->holdTime.load(std::memory_order_relaxed));
  state_->dial(std::move(d));
}

Result<std::vector<std::string>> CurrentTunnel::LookupHost(const Context& ctx,
                                                           std::string_view host) {
  std::shared_ptr<TunnelNet> net = Load();
  if (net == nullptr) return ErrTunnelNotReady;
  return net->LookupHost(ctx, host);
}

}  // namespace core
