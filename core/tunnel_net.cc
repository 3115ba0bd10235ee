#include "core/tunnel_net.h"

#include <boost/asio/post.hpp>

namespace core {

std::atomic<TunnelNet*>& activeNet() {
  static std::atomic<TunnelNet*> net{nullptr};
  return net;
}

std::atomic<uint64_t> bytesIn{0};
std::atomic<uint64_t> bytesOut{0};

const std::vector<std::string> dnsServers = {"8.8.8.8", "1.1.1.1"};

const engine::Error ErrTunnelNotReady = engine::Error::NewError("tunnel not ready");

void dialTunnel(TunnelNet::Executor ex, std::string_view network, std::string_view address,
                engine::runtimex::Clock::duration timeout, TunnelNet::DialHandler done) {
  TunnelNet* net = activeNet().load(std::memory_order_acquire);
  if (net == nullptr) {
    boost::asio::post(ex, [done = std::move(done)] { done(ErrTunnelNotReady, nullptr); });
    return;
  }
  net->AsyncDial(std::move(ex), network, address, timeout, std::move(done));
}

}  // namespace core
