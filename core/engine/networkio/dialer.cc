#include <algorithm>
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

bool SplitHostPort(std::string_view address, std::string* host, std::string* port) {
  if (!address.empty() && address.front() == '[') {
    const size_t close = address.find(']');
    if (close == std::string_view::npos || close + 1 >= address.size() ||
        address[close + 1] != ':') {
      return false;
    }
    *host = std::string(address.substr(1, close - 1));
    *port = std::string(address.substr(close + 2));
  } else {
    const size_t colon = address.rfind(':');
    if (colon == std::string_view::npos ||
        address.find(':') != colon) {  // a bare IPv6 address needs brackets
      return false;
    }
    *host = std::string(address.substr(0, colon));
    *port = std::string(address.substr(colon + 1));
  }
  return !port->empty() &&
         std::all_of(port->begin(), port->end(), [](char c) { return c >= '0' && c <= '9'; }) &&
         port->size() <= 5 && std::stoi(*port) <= 65535;
}

}  // namespace engine::networkio
