#include "core/engine/tunnel/tunnel.h"

#include "core/engine/networkio/networkio.h"

namespace engine::tunnel {

Result<std::shared_ptr<tun::TUN>> Start(const runtimex::Context& ctx, model::Dialer& dialer,
                                        const config::Config& cfg) {
  networkio::Dialer d(cfg.Logger(), dialer);
  config::Remote remote = cfg.Remote();
  auto conn = d.DialContext(ctx, remote.Protocol, remote.Endpoint);
  if (!conn.Ok()) {
    // The platform log, whatever the session's logger does.
    static std::shared_ptr<model::Logger> platform = config::NewDefaultLogger();
    platform->Warnf("dialer.DialContext %s", conn.Err().Text().c_str());
    return conn.Err();
  }
  return tun::StartTUN(ctx, *conn, cfg);
}

}  // namespace engine::tunnel
