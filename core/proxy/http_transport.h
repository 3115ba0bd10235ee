// The HTTP forwarder's shared transport: how upstream connections are opened
// (always through the tunnel, never a system proxy) and the pool of idle
// ones kept for keep-alive.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "core/engine/runtimex/chan.h"
#include "core/engine/runtimex/context.h"
#include "core/engine/runtimex/error.h"
#include "core/tunnel_net.h"

namespace core::proxy {

using DialFunc = std::function<engine::Result<std::unique_ptr<Conn>>(
    const engine::runtimex::Context& ctx, std::string_view network, std::string_view address)>;

struct TransportOptions {
  DialFunc dial = dialTunnel;
  std::chrono::nanoseconds dialTimeout = std::chrono::seconds(30);
  std::chrono::nanoseconds tlsHandshakeTimeout = std::chrono::seconds(15);
  size_t maxIdleConns = 64;
  size_t maxIdleConnsPerHost = 2;
  std::chrono::nanoseconds idleConnTimeout = std::chrono::seconds(60);
  std::chrono::nanoseconds responseHeaderTimeout = std::chrono::seconds(60);
  // Extra trust anchors for "https" targets, on top of the system's.
  std::string caFile;
  std::function<engine::runtimex::Clock::time_point()> now = [] {
    return engine::runtimex::Clock::now();
  };
};

// An upstream connection with the bytes its parser read ahead.
struct Upstream {
  std::unique_ptr<Conn> conn;
  std::string key;       // "scheme://host:port"
  std::string leftover;  // read past the last response
  bool reused = false;
};

// Idle connections are closed once their time-out passes, whether or not
// the pool is used again.
class Transport {
 public:
  explicit Transport(TransportOptions opts = {}) : opts_(std::move(opts)) {}
  ~Transport();

  const TransportOptions& options() const { return opts_; }

  // An idle connection to scheme://hostport if one is fresh, else a new one
  // (through TLS for "https").
  engine::Result<Upstream> Get(std::string_view scheme, std::string_view hostport);
  // Keeps `up` for reuse, within the idle limits; closes it otherwise.
  void Put(Upstream up);
  void CloseIdle();
  size_t IdleCount();

 private:
  struct Idle {
    Upstream up;
    engine::runtimex::Clock::time_point since;
  };
  void dropExpiredLocked(engine::runtimex::Clock::time_point now);
  void sweepLoop();

  TransportOptions opts_;
  std::mutex mu_;
  std::condition_variable sweepCv_;
  std::map<std::string, std::deque<Idle>> idle_;  // newest at the back
  size_t idleCount_ = 0;
  bool stopping_ = false;
  std::thread sweeper_;  // started with the first idle connection
};

// The one transport all HTTP clients of the proxy share.
Transport& sharedTransport();
// Replaces the shared transport's settings (tests: a loopback dialer, a CA).
void setSharedTransportOptions(TransportOptions opts);

}  // namespace core::proxy
