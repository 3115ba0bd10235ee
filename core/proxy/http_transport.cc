#include "core/proxy/http_transport.h"

#include <optional>
#include <system_error>
#include <vector>

#include "core/proxy/tcp.h"
#include "core/proxy/tls_conn.h"

namespace core::proxy {

using engine::Error;
using engine::Result;
using engine::runtimex::Clock;
using engine::runtimex::Context;

void Transport::dropExpiredLocked(Clock::time_point now) {
  for (auto it = idle_.begin(); it != idle_.end();) {
    auto& q = it->second;
    while (!q.empty() && now - q.front().since >= opts_.idleConnTimeout) {
      q.front().up.conn->Close();
      q.pop_front();
      --idleCount_;
    }
    it = q.empty() ? idle_.erase(it) : std::next(it);
  }
}

Transport::~Transport() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    sweepCv_.notify_all();
  }
  if (sweeper_.joinable()) sweeper_.join();
  CloseIdle();
}

// Wakes when the oldest idle connection expires and closes what has.
void Transport::sweepLoop() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stopping_) {
    dropExpiredLocked(opts_.now());
    std::optional<Clock::time_point> oldest;
    for (const auto& [key, q] : idle_) {
      if (!q.empty() && (!oldest || q.front().since < *oldest)) oldest = q.front().since;
    }
    if (!oldest) {
      sweepCv_.wait(lock);
    } else {
      sweepCv_.wait_for(lock, *oldest + opts_.idleConnTimeout - opts_.now());
    }
  }
}

Result<Upstream> Transport::Get(std::string_view scheme, std::string_view hostport) {
  std::string key = std::string(scheme) + "://" + std::string(hostport);
  {
    std::lock_guard<std::mutex> lock(mu_);
    dropExpiredLocked(opts_.now());
    auto it = idle_.find(key);
    if (it != idle_.end() && !it->second.empty()) {
      Upstream up = std::move(it->second.back().up);
      it->second.pop_back();
      --idleCount_;
      if (it->second.empty()) idle_.erase(it);
      up.reused = true;
      return up;
    }
  }
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), opts_.dialTimeout);
  auto conn = opts_.dial(ctx, "tcp", hostport);
  cancel();
  if (!conn.Ok()) return conn.Err();
  Upstream up;
  up.key = key;
  if (scheme == "https") {
    std::string host, port;
    if (!splitHostPort(hostport, host, port)) host = std::string(hostport);
    auto tls = tlsClient(std::move(*conn), host, opts_.caFile, Clock::now() + opts_.tlsHandshakeTimeout);
    if (!tls.Ok()) return tls.Err();
    up.conn = std::move(*tls);
  } else {
    up.conn = std::move(*conn);
  }
  return up;
}

void Transport::Put(Upstream up) {
  if (!up.conn) return;
  if (opts_.maxIdleConns == 0 || opts_.maxIdleConnsPerHost == 0) {
    up.conn->Close();
    return;
  }
  std::lock_guard<std::mutex> lock(mu_);
  auto now = opts_.now();
  dropExpiredLocked(now);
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
      if (it->second.empty()) continue;
      if (oldest == idle_.end() || it->second.front().since < oldest->second.front().since) oldest = it;
    }
    if (oldest != idle_.end()) {
      oldest->second.front().up.conn->Close();
      oldest->second.pop_front();
      --idleCount_;
      if (oldest->second.empty() && oldest->first != up.key) idle_.erase(oldest);
    }
  }
  auto& slot = idle_[up.key];
  slot.push_back(Idle{std::move(up), now});
  ++idleCount_;
  if (!sweeper_.joinable()) {
    try {
      sweeper_ = std::thread([this] { sweepLoop(); });
    } catch (const std::system_error&) {
      // No thread now: the pool still drops expired connections when used.
    }
  }
  sweepCv_.notify_all();
}

void Transport::CloseIdle() {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& [key, q] : idle_) {
    for (auto& i : q) i.up.conn->Close();
  }
  idle_.clear();
  idleCount_ = 0;
}

size_t Transport::IdleCount() {
  std::lock_guard<std::mutex> lock(mu_);
  dropExpiredLocked(opts_.now());
  return idleCount_;
}

namespace {
std::mutex sharedMu;
std::shared_ptr<Transport>& sharedSlot() {
  static std::shared_ptr<Transport> t = std::make_shared<Transport>();
  return t;
}
}  // namespace

Transport& sharedTransport() {
  std::lock_guard<std::mutex> lock(sharedMu);
  return *sharedSlot();
}

void setSharedTransportOptions(TransportOptions opts) {
  std::lock_guard<std::mutex> lock(sharedMu);
  // The old transport stays alive: a handler may still hold a reference.
  static std::vector<std::shared_ptr<Transport>> retired;
  sharedSlot()->CloseIdle();
  retired.push_back(sharedSlot());
  sharedSlot() = std::make_shared<Transport>(std::move(opts));
}

}  // namespace core::proxy
