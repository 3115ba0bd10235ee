// How StartTUN builds a session, with the layer wiring and the handshake
// time-out as parameters so tests can run it without a server.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "core/engine/session/session.h"
#include "core/engine/tun/tun.h"
#include "core/engine/workers/workers.h"

namespace engine::tun {

// Starts every layer's workers on `manager` and joins their queues; the TUN
// side is given as its two queues.
using WiringFn = std::function<void(
    const config::Config& cfg, workers::Manager& manager,
    std::shared_ptr<networkio::FramingConn> conn, std::shared_ptr<session::Manager> sm,
    std::shared_ptr<PacketQueue> tunDown, std::shared_ptr<PacketQueue> tunUp)>;

class TunStarter {
 public:
  static Result<std::shared_ptr<TUN>> Start(
      const runtimex::Context& ctx, std::shared_ptr<networkio::FramingConn> conn,
      const config::Config& cfg, const WiringFn& wiring, runtimex::Clock::duration handshakeTimeout,
      std::optional<runtimex::Clock::duration> answerTimeout = std::nullopt);
};

// The wiring of the real layers.
void startWorkers(const config::Config& cfg, workers::Manager& manager,
                  std::shared_ptr<networkio::FramingConn> conn,
                  std::shared_ptr<session::Manager> sm, std::shared_ptr<PacketQueue> tunDown,
                  std::shared_ptr<PacketQueue> tunUp);

}  // namespace engine::tun
