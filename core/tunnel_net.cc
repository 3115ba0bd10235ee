#include "core/tunnel_net.h"

#include <boost/asio/post.hpp>

namespace core {

const std::vector<std::string> dnsServers = {"8.8.8.8", "1.1.1.1"};

const engine::Error ErrTunnelNotReady = engine::Error::NewError("tunnel not ready");

void CurrentTunnel::Clear(const std::shared_ptr<TunnelNet>& net) {
  std::shared_ptr<TunnelNet> expected = net;
  net_.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel);
}

void CurrentTunnel::AsyncDial(TunnelNet::Executor ex, std::string_view network,
                              std::string_view address, engine::runtimex::Clock::duration timeout,
                              TunnelNet::DialHandler done) const {
  std::shared_ptr<TunnelNet> net = Load();
  if (net == nullptr) {
    boost::asio::post(ex, [done = std::move(done)] { done(ErrTunnelNotReady, nullptr); });
    return;
  }
  net->AsyncDial(std::move(ex), network, address, timeout, std::move(done));
}

}  // namespace core
