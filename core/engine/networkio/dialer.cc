/*
 * Connects to the server through the injected dialer and wraps the socket in the framing that
 * NewFramingConn picks, and opens listening sockets on numeric addresses.
 */
#include <string>

#include "core/engine/networkio/socket.h"
#include "core/engine/networkio/sysdialer.h"

#include "core/engine/networkio/networkio.h"

namespace engine::networkio {

Result<std::shared_ptr<FramingConn>> Dialer::DialContext(const runtimex::Context& ctx,
                                                         std::string_view network,
                                                         std::string_view address) {
  Result<std::shared_ptr<model::NetConn>> conn = dialer_.DialContext(ctx, network, address);
  if (!conn.Ok()) {
    logger_.Warnf("networkio: dial failed: %s", conn.Err().Text().c_str());
    // The error is logged here and also returned, so a caller that logs it too reports it twice.
    return conn.Err();
  }
  // A string_view need not end in a null, so each is copied for %s; the temporaries last until the
  // call returns.
  logger_.Debugf("networkio: connected to %s/%s", std::string(address).c_str(),
                 std::string(network).c_str());
  return NewFramingConn(std::move(*conn));
}

Result<ListenSocket> ListenTcp(std::string_view address) {
  std::string host, port;
  if (!model::SplitHostPort(address, &host, &port)) {
    return Error::NewError("address " + std::string(address) + ": missing port in address");
  }
  // A listen address is numeric: never a name lookup.
  if (host == "localhost") host = "127.0.0.1";
  return listenNumeric(std::string(address), host, port);
}

}  // namespace engine::networkio
