#include "core/tunnel_net.h"

namespace core {

std::atomic<TunnelNet*>& activeNet() {
  static std::atomic<TunnelNet*> net{nullptr};
  return net;
}

std::atomic<uint64_t> bytesIn{0};
std::atomic<uint64_t> bytesOut{0};

const std::vector<std::string> dnsServers = {"8.8.8.8", "1.1.1.1"};

const engine::Error ErrTunnelNotReady = engine::Error::NewError("tunnel not ready");

engine::Result<std::unique_ptr<Conn>> dialTunnel(const engine::runtimex::Context& ctx,
                                                 std::string_view network,
                                                 std::string_view address) {
  TunnelNet* net = activeNet().load(std::memory_order_acquire);
  if (net == nullptr) return ErrTunnelNotReady;
  return net->DialContext(ctx, network, address);
}

}  // namespace core
