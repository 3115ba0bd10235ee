// The tunnel's network as the local proxy sees it: a handle on a session's
// user-space stack, which dials like every dialer of the core (the engine's
// model::Dialer) and also asynchronously on an event loop; the process's
// current tunnel and byte counters; the DNS servers the stack resolves
// through.
#pragma once

#include <utility>  // before Asio, which uses std::exchange

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/model/dialer.h"
#include "core/engine/runtimex/chan.h"
#include "core/engine/runtimex/context.h"
#include "core/engine/runtimex/error.h"
#include "core/stream.h"

namespace core {

class LoopThread;
namespace netwatch {
class ChangeFeed;
}  // namespace netwatch

// A network handle: the engine's dialer with an event-loop face added, as
// Stream is the engine's connection with one. Code on an event loop dials
// with AsyncDial and never blocks; other threads may use DialContext.
class TunnelNet : public engine::model::Dialer {
 public:
  using Executor = boost::asio::any_io_executor;
  // Exactly one of the two is set.
  using DialHandler = std::function<void(engine::Error, std::unique_ptr<Stream>)>;

  TunnelNet();
  ~TunnelNet() override;

  // Opens a TCP connection to `address` (host:port or [v6]:port); host
  // names are resolved through the stack's own DNS servers. `done` runs on
  // `ex` once, at the latest when `timeout` has passed; the stream's
  // executor is `ex`. Errors read "dial tcp <address>: <cause>".
  virtual void AsyncDial(Executor ex, std::string_view network, std::string_view address,
                         engine::runtimex::Clock::duration timeout, DialHandler done) = 0;
  // AsyncDial for a thread that may block (never an event loop's): bounded
  // by ctx's deadline, given up when ctx ends ("dial tcp <address>: context
  // canceled"). The connection lives on a loop of the handle's own, started
  // by the first such dial, which its blocking calls run on.
  engine::Result<std::shared_ptr<engine::model::NetConn>> DialContext(
      const engine::runtimex::Context& ctx, std::string_view network,
      std::string_view address) final;
  // Blocks until the stack's DNS servers answer (or `ctx` ends).
  virtual engine::Result<std::vector<std::string>> LookupHost(const engine::runtimex::Context& ctx,
                                                              std::string_view host) = 0;

 private:
  std::mutex loopMu_;
  std::shared_ptr<LoopThread> loop_;
};

// "tunnel not ready"
extern const engine::Error ErrTunnelNotReady;

// The process's current tunnel: the network handle of the session that is
// up, or none between sessions, and itself a handle that dials through it.
// The session runner swaps a handle in once its stack is complete and takes
// it out at teardown; a caller that loaded a handle keeps it alive for as
// long as it holds it, so a swap never frees what a connection is still
// using (the old handle's operations then fail).
//
// While no handle is current, or the session holds it (it has no way to the
// server for now), a dial waits up to the hold time for one, so that a
// program sees a reconnection or a brief outage as a slow connect; then it
// fails with ErrTunnelNotReady. A dial whose session ended under it waits
// for the next one the same way, within the hold time from its request.
// Nothing ever goes another way.
class CurrentTunnel final : public TunnelNet {
 public:
  CurrentTunnel();
  ~CurrentTunnel() override;

  std::shared_ptr<TunnelNet> Load() const;
  // Makes `net` current; dials waiting go through it unless it is held.
  void Store(std::shared_ptr<TunnelNet> net);
  // Takes `net` out if it is still the current one: a late teardown never
  // clears a newer session's handle.
  void Clear(const std::shared_ptr<TunnelNet>& net);
  // While held, dials wait as while none is current; releasing lets the
  // waiting ones go through the current handle.
  void Hold(bool held);
  // How long a dial waits; zero (the default) fails it at once.
  void SetHoldTime(engine::runtimex::Clock::duration d);
  // Through the current handle; while none is ready, waits for one (see
  // above).
  void AsyncDial(Executor ex, std::string_view network, std::string_view address,
                 engine::runtimex::Clock::duration timeout, DialHandler done) override;
  engine::Result<std::vector<std::string>> LookupHost(const engine::runtimex::Context& ctx,
                                                      std::string_view host) override;

 private:
  struct State;
  // Shared with the dials in hand, which may outlive this.
  std::shared_ptr<State> state_;
};

// Bytes of inner IP packets: tunnel to stack (download) and stack to tunnel
// (upload). Never reset.
struct ByteCounters {
  std::atomic<uint64_t> in{0};
  std::atomic<uint64_t> out{0};
};

// What a session hands on to the rest of the process, and the machine's
// network changes it follows; all belong to the process and outlive every
// session.
struct SessionOutputs {
  CurrentTunnel& tunnel;
  ByteCounters& bytes;
  // None where nothing watches the network.
  netwatch::ChangeFeed* network = nullptr;
};

// The stack's DNS servers: 8.8.8.8, then 1.1.1.1.
extern const std::vector<std::string> dnsServers;

// AsyncDial of "tcp" for a completion token: completes with (Error,
// unique_ptr<Stream>). `net` must outlive the operation's start.
template <class Token>
auto asyncDial(TunnelNet& net, TunnelNet::Executor ex, std::string_view address,
               engine::runtimex::Clock::duration timeout, Token&& token) {
  return boost::asio::async_initiate<Token, void(engine::Error, std::unique_ptr<Stream>)>(
      [&net, ex, timeout](auto handler, std::string address) {
        auto held = std::make_shared<decltype(handler)>(std::move(handler));
        net.AsyncDial(ex, "tcp", address, timeout,
                      [held](engine::Error err, std::unique_ptr<Stream> s) {
                        (*held)(std::move(err), std::move(s));
                      });
      },
      token, std::string(address));
}

}  // namespace core
