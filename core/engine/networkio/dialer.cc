#include <string>

#include "core/engine/networkio/sysdialer.h"

#include "core/engine/networkio/networkio.h"

namespace engine::networkio {

Result<std::shared_ptr<FramingConn>> Dialer::DialContext(const runtimex::Context& ctx,
                                                         std::string_view network,
                                                         std::string_view address) {
  Result<std::shared_ptr<model::NetConn>> conn = dialer_.DialContext(ctx, network, address);
  if (!conn.Ok()) {
    logger_.Warnf("networkio: dial failed: %s", conn.Err().Text().c_str());
    return conn.Err();
  }
  logger_.Debugf("networkio: connected to %s/%s", std::string(address).c_str(),
                 std::string(network).c_str());
  return NewFramingConn(std::move(*conn));
}

}  // namespace engine::networkio
