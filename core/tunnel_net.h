// The tunnel's network as the local proxy sees it: a handle on the current
// user-space stack, asynchronous streams through it, the process-wide byte
// counters and the DNS servers the stack resolves through.
#pragma once

#include <utility>  // before Asio, which uses std::exchange

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/runtimex/chan.h"
#include "core/engine/runtimex/context.h"
#include "core/engine/runtimex/error.h"
#include "core/stream.h"

namespace core {

// The user-space stack's network handle.
class TunnelNet {
 public:
  using Executor = boost::asio::any_io_executor;
  // Exactly one of the two is set.
  using DialHandler = std::function<void(engine::Error, std::unique_ptr<Stream>)>;

  virtual ~TunnelNet() = default;
  // Opens a TCP connection to `address` (host:port or [v6]:port); host
  // names are resolved through the stack's own DNS servers. `done` runs on
  // `ex` once, at the latest when `timeout` has passed; the stream's
  // executor is `ex`. Errors read "dial tcp <address>: <cause>".
  virtual void AsyncDial(Executor ex, std::string_view network, std::string_view address,
                         engine::runtimex::Clock::duration timeout, DialHandler done) = 0;
  // Blocks until the stack's DNS servers answer (or `ctx` ends).
  virtual engine::Result<std::vector<std::string>> LookupHost(const engine::runtimex::Context& ctx,
                                                              std::string_view host) = 0;
};

// The current session's stack, or null while no session is up. Set by the
// session runner once the stack is complete; cleared with compare-and-swap
// so a late teardown never clears a newer session's handle.
std::atomic<TunnelNet*>& activeNet();

// Bytes of inner IP packets: tunnel to stack (download) and stack to tunnel
// (upload). Never reset.
extern std::atomic<uint64_t> bytesIn;
extern std::atomic<uint64_t> bytesOut;

// The stack's DNS servers: 8.8.8.8, then 1.1.1.1.
extern const std::vector<std::string> dnsServers;

// "tunnel not ready"
extern const engine::Error ErrTunnelNotReady;

// Dials through the current session's stack; fails with ErrTunnelNotReady
// while none is up. `done` runs on `ex`.
void dialTunnel(TunnelNet::Executor ex, std::string_view network, std::string_view address,
                engine::runtimex::Clock::duration timeout, TunnelNet::DialHandler done);

// dialTunnel for a completion token: completes with (Error, unique_ptr<Stream>).
template <class Token>
auto asyncDialTunnel(TunnelNet::Executor ex, std::string_view address,
                     engine::runtimex::Clock::duration timeout, Token&& token) {
  return boost::asio::async_initiate<Token, void(engine::Error, std::unique_ptr<Stream>)>(
      [ex, timeout](auto handler, std::string address) {
        auto held = std::make_shared<decltype(handler)>(std::move(handler));
        dialTunnel(ex, "tcp", address, timeout,
                   [held](engine::Error err, std::unique_ptr<Stream> s) {
                     (*held)(std::move(err), std::move(s));
                   });
      },
      token, std::string(address));
}

}  // namespace core
