#include "core/tunnel_net.h"

#include <boost/asio/post.hpp>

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

void CurrentTunnel::Clear(const std::shared_ptr<TunnelNet>& net) {
  std::shared_ptr<TunnelNet> expected = net;
  net_.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel);
}

void CurrentTunnel::AsyncDial(Executor ex, std::string_view network, std::string_view address,
                              Clock::duration timeout, DialHandler done) {
  std::shared_ptr<TunnelNet> net = Load();
  if (net == nullptr) {
    boost::asio::post(ex, [done = std::move(done)] { done(ErrTunnelNotReady, nullptr); });
    return;
  }
  net->AsyncDial(std::move(ex), network, address, timeout, std::move(done));
}

Result<std::vector<std::string>> CurrentTunnel::LookupHost(const Context& ctx,
                                                           std::string_view host) {
  std::shared_ptr<TunnelNet> net = Load();
  if (net == nullptr) return ErrTunnelNotReady;
  return net->LookupHost(ctx, host);
}

}  // namespace core
