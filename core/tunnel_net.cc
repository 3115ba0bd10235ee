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

// The dials waiting for a tunnel. Each completes once: through the handle
// that came, or with ErrTunnelNotReady when its timer fires first.
struct CurrentTunnel::Waiting {
  struct Dial {
    Executor ex;
    std::string network, address;
    Clock::duration timeout;
    DialHandler done;
    std::unique_ptr<boost::asio::steady_timer> timer;  // made and used on `ex`
    std::atomic<bool> taken{false};
  };
  std::mutex mu;
  std::vector<std::shared_ptr<Dial>> dials;
};

CurrentTunnel::CurrentTunnel() : waiting_(std::make_shared<Waiting>()) {}
CurrentTunnel::~CurrentTunnel() = default;

std::shared_ptr<TunnelNet> CurrentTunnel::ready() const {
  if (held_.load(std::memory_order_acquire)) return nullptr;
  return Load();
}

void CurrentTunnel::Store(std::shared_ptr<TunnelNet> net) {
  net_.store(net, std::memory_order_release);
  if (auto r = ready()) wake(r);
}

void CurrentTunnel::Clear(const std::shared_ptr<TunnelNet>& net) {
  std::shared_ptr<TunnelNet> expected = net;
  net_.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel);
}

void CurrentTunnel::Hold(bool held) {
  held_.store(held, std::memory_order_release);
  if (auto r = ready()) wake(r);
}

void CurrentTunnel::SetHoldTime(Clock::duration d) {
  holdTime_.store(d.count(), std::memory_order_relaxed);
}

void CurrentTunnel::wake(const std::shared_ptr<TunnelNet>& net) {
  std::vector<std::shared_ptr<Waiting::Dial>> dials;
  {
    std::lock_guard lock(waiting_->mu);
    dials.swap(waiting_->dials);
  }
  for (auto& d : dials) {
    if (d->taken.exchange(true)) continue;
    boost::asio::post(d->ex, [d, net] {
      if (d->timer) d->timer->cancel();
      net->AsyncDial(d->ex, d->network, d->address, d->timeout, std::move(d->done));
    });
  }
}

void CurrentTunnel::AsyncDial(Executor ex, std::string_view network, std::string_view address,
                              Clock::duration timeout, DialHandler done) {
  if (std::shared_ptr<TunnelNet> net = ready()) {
    net->AsyncDial(std::move(ex), network, address, timeout, std::move(done));
    return;
  }
  const Clock::duration hold(holdTime_.load(std::memory_order_relaxed));
  if (hold <= Clock::duration::zero()) {
    boost::asio::post(ex, [done = std::move(done)] { done(ErrTunnelNotReady, nullptr); });
    return;
  }
  auto d = std::make_shared<Waiting::Dial>();
  d->ex = ex;
  d->network = network;
  d->address = address;
  d->timeout = timeout;
  d->done = std::move(done);
  {
    std::lock_guard lock(waiting_->mu);
    waiting_->dials.push_back(d);
  }
  boost::asio::post(ex, [d, waiting = waiting_, hold] {
    if (d->taken.load()) return;
    d->timer = std::make_unique<boost::asio::steady_timer>(d->ex, hold);
    d->timer->async_wait([d, waiting](const boost::system::error_code&) {
      if (d->taken.exchange(true)) return;
      {
        std::lock_guard lock(waiting->mu);
        std::erase(waiting->dials, d);
      }
      d->done(ErrTunnelNotReady, nullptr);
    });
  });
  // A handle that came while this dial was being queued.
  if (auto r = ready()) wake(r);
}

Result<std::vector<std::string>> CurrentTunnel::LookupHost(const Context& ctx,
                                                           std::string_view host) {
  std::shared_ptr<TunnelNet> net = Load();
  if (net == nullptr) return ErrTunnelNotReady;
  return net->LookupHost(ctx, host);
}

}  // namespace core
