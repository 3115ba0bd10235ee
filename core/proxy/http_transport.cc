/*
 * Pools idle upstream connections by scheme and host with port, and dials new ones through the
 * tunnel, adding TLS for https. Get moves a connection out to the caller and Put parks it again;
 * in between the pool holds no trace of it. Each queue runs from the oldest at the front to the
 * newest at the back, which expiry, eviction and the sweep timer rely on. `idleCount_` has to
 * match the entries of all queues together.
 */
#include "core/proxy/http_transport.h"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>
#include <tuple>

#include "core/engine/model/addr.h"
#include "core/proxy/tcp.h"
#include "core/proxy/tls_stream.h"

namespace core::proxy {

namespace asio = boost::asio;
using engine::Error;
using engine::Result;
using engine::runtimex::Clock;

Transport::Transport(TunnelNet& net, TransportOptions opts) : net_(net), opts_(std::move(opts)) {}

Transport::~Transport() { CloseIdle(); }

void Transport::dropExpired(Clock::time_point now) {
  for (auto it = idle_.begin(); it != idle_.end();) {
    auto& q = it->second;
    // The front is the oldest, so the first entry still within the limit ends the search of this
    // queue.
    while (!q.empty() && now - q.front().since >= opts_.idleConnTimeout) {
      q.front().up.conn->Close();
      q.pop_front();
      --idleCount_;
    }
    it = q.empty() ? idle_.erase(it) : std::next(it);
  }
}

// One timer serves the whole pool, set for the earliest expiry: with fronts parked at seconds 10
// and 25 and a limit of 90, it fires at 100.
void Transport::armSweep(const TunnelNet::Executor& ex) {
  std::optional<Clock::time_point> oldest;
  for (const auto& [key, q] : idle_) {
    if (!q.empty() && (!oldest || q.front().since < *oldest)) oldest = q.front().since;
  }
  if (!oldest) {
    if (sweep_) sweep_->cancel();
    return;
  }
  if (!sweep_) sweep_ = std::make_unique<asio::steady_timer>(ex);
  // Moving the expiry cancels a pending wait, whose handler then returns on `ec`.
  sweep_->expires_at(*oldest + opts_.idleConnTimeout);
  sweep_->async_wait([this, ex, alive = std::weak_ptr<bool>(alive_)](boost::system::error_code ec) {
    if (ec || alive.expired()) return;  // re-armed, or the transport is gone
    dropExpired(Clock::now());
    armSweep(ex);
  });
}

asio::awaitable<Result<Upstream>> Transport::Get(std::string scheme, std::string hostport) {
  auto ex = co_await asio::this_coro::executor;
  std::string key = scheme + "://" + hostport;
  dropExpired(Clock::now());
  if (auto it = idle_.find(key); it != idle_.end() && !it->second.empty()) {
    // Takes the newest, which has been idle for the shortest time.
    Upstream up = std::move(it->second.back().up);
    it->second.pop_back();
    --idleCount_;
    if (it->second.empty()) idle_.erase(it);
    // The forwarder retries a failed request on another connection just when this is set.
    up.reused = true;
    co_return up;
  }
  auto dialed = co_await asyncDial(net_, ex, hostport, opts_.dialTimeout, asio::use_awaitable);
  Error err = std::move(std::get<0>(dialed));
  std::unique_ptr<Stream> conn = std::move(std::get<1>(dialed));
  if (err) co_return err;
  Upstream up;
  up.key = key;
  if (scheme == "https") {
    std::string host, port;
    if (!engine::model::SplitHostPort(hostport, &host, &port)) host = hostport;
    auto tls = co_await tlsClient(std::move(conn), host, opts_.caFile, opts_.tlsHandshakeTimeout);
    if (!tls.Ok()) co_return tls.Err();
    up.conn = std::move(*tls);
  } else {
    up.conn = std::move(conn);
  }
  co_return up;
}

void Transport::Put(Upstream up) {
  if (!up.conn) return;
  if (opts_.maxIdleConns == 0 || opts_.maxIdleConnsPerHost == 0) {
    up.conn->Close();
    return;
  }
  // Fetched now because `up` is moved into the queue before the timer is armed.
  auto ex = up.conn->get_executor();
  auto now = Clock::now();
  dropExpired(now);
  auto& q = idle_[up.key];
  if (q.size() >= opts_.maxIdleConnsPerHost) {
    q.front().up.conn->Close();  // the host's oldest makes room
    q.pop_front();
    --idleCount_;
  }
  if (idleCount_ >= opts_.maxIdleConns) {
    // Evict the oldest idle connection of any host.
    auto oldest = idle_.end();
    for (auto it = idle_.begin(); it != idle_.end(); ++it) {
      // The lookup above may have created an empty queue for `up.key`, which has no front to
      // compare.
      if (it->second.empty()) continue;
      if (oldest == idle_.end() || it->second.front().since < oldest->second.front().since)
        oldest = it;
    }
    if (oldest != idle_.end()) {
      oldest->second.front().up.conn->Close();
      oldest->second.pop_front();
      --idleCount_;
      // An emptied queue is dropped unless it is the one about to receive this connection.
      if (oldest->second.empty() && oldest->first != up.key) idle_.erase(oldest);
    }
  }
  auto& slot = idle_[up.key];
  slot.push_back(Idle{std::move(up), now});
  ++idleCount_;
  armSweep(ex);
}

// Connections handed out by Get are not touched; they belong to their callers.
void Transport::CloseIdle() {
  for (auto& [key, q] : idle_) {
    for (auto& i : q) i.up.conn->Close();
  }
  idle_.clear();
  idleCount_ = 0;
  if (sweep_) sweep_->cancel();
}

}  // namespace core::proxy
