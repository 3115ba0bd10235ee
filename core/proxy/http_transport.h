// The HTTP forwarder's transport: how upstream connections are opened
// (always through the tunnel, never a system proxy; TLS for "https") and
// the pool of idle ones kept for keep-alive. The process owns one and hands
// it to the proxy; it lives on the proxy's event loop: every call is made
// on the loop's thread.
#pragma once

#include <utility>  // before Asio, which uses std::exchange

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "core/engine/runtimex/chan.h"
#include "core/engine/runtimex/error.h"
#include "core/tunnel_net.h"

namespace core::proxy {

struct TransportOptions {
  std::chrono::nanoseconds dialTimeout = std::chrono::seconds(30);
  std::chrono::nanoseconds tlsHandshakeTimeout = std::chrono::seconds(15);
  size_t maxIdleConns = 64;
  size_t maxIdleConnsPerHost = 2;
  std::chrono::nanoseconds idleConnTimeout = std::chrono::seconds(60);
  std::chrono::nanoseconds responseHeaderTimeout = std::chrono::seconds(60);
  // Extra trust anchors for "https" targets, on top of the system's.
  std::string caFile;
};

// An upstream connection with the bytes its parser read ahead.
struct Upstream {
  std::unique_ptr<Stream> conn;
  std::string key;       // "scheme://host:port"
  std::string leftover;  // read past the last response
  bool reused = false;
};

class Transport {
 public:
  // Dials through `net` (the process's CurrentTunnel), which must outlive
  // the transport.
  explicit Transport(TunnelNet& net, TransportOptions opts = {});
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  const TransportOptions& options() const { return opts_; }

  // An idle connection to scheme://hostport if one is fresh, else a new one
  // (through TLS for "https").
  boost::asio::awaitable<engine::Result<Upstream>> Get(std::string scheme, std::string hostport);
  // Keeps `up` for reuse, within the idle limits; closes it otherwise. An
  // idle connection is closed once its time-out passes.
  void Put(Upstream up);
  void CloseIdle();
  size_t IdleCount() const { return idleCount_; }

 private:
  struct Idle {
    Upstream up;
    engine::runtimex::Clock::time_point since;
  };
  void dropExpired(engine::runtimex::Clock::time_point now);
  void armSweep(const TunnelNet::Executor& ex);

  TunnelNet& net_;
  TransportOptions opts_;
  std::map<std::string, std::deque<Idle>> idle_;  // newest at the back
  size_t idleCount_ = 0;
  // Wakes when the oldest idle connection expires.
  std::unique_ptr<boost::asio::steady_timer> sweep_;
  // Lets a timer's late handler see that the transport is gone.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace core::proxy
