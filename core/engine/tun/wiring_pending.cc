// Stand-in until every handshake layer is part of the build: starts nothing,
// so StartTUN ends with its handshake time-out.
#include "core/engine/tun/starter.h"

namespace engine::tun {

void startWorkers(const config::Config& cfg, workers::Manager&,
                  std::shared_ptr<networkio::FramingConn>, std::shared_ptr<session::Manager>,
                  std::shared_ptr<PacketQueue>, std::shared_ptr<PacketQueue>) {
  cfg.Logger().Warn("tun: engine layers missing from this build");
}

}  // namespace engine::tun
