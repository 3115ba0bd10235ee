// The packet muxer: opens the session with the hard-reset exchange, routes
// every packet from the network to the reliable transport or the data
// channel, and serialises every packet going down. With tls-auth or
// tls-crypt configured, control and acknowledgement packets are wrapped on
// the way down and unwrapped (authenticated, replay-checked) on the way up;
// those that fail are dropped with a warning.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/engine/config/config.h"
#include "core/engine/model/model.h"
#include "core/engine/runtimex/chan.h"
#include "core/engine/session/session.h"
#include "core/engine/workers/workers.h"

namespace engine::packetmuxer {

// "worker is shutting down": a hand-over abandoned at the shutdown signal.
using workers::ErrShuttingDown;

using PacketQueue = runtimex::Chan<model::Packet>;
using BytesQueue = runtimex::Chan<std::vector<uint8_t>>;
using SignalQueue = runtimex::Chan<bool>;
using NotificationQueue = runtimex::Chan<model::Notification>;

// How often the client hard reset is sent again while the server is silent.
inline constexpr std::chrono::milliseconds kHardResetInterval{2000};

// The packetmuxer layer of one session; the tunnel wiring fills the queues.
struct Service {
  // Receive sides.
  std::shared_ptr<SignalQueue> HardReset;             // any value starts the hard reset
  std::shared_ptr<PacketQueue> DataOrControlToMuxer;  // from reliable transport and data channel
  std::shared_ptr<BytesQueue> NetworkToMuxer;         // raw packets from networkio
  // Send sides.
  std::shared_ptr<NotificationQueue> NotifyTLS;
  std::shared_ptr<PacketQueue> MuxerToReliable;
  std::shared_ptr<PacketQueue> MuxerToData;
  std::shared_ptr<BytesQueue> MuxerToNetwork;

  // Test seam: the re-send period of the hard reset.
  std::chrono::steady_clock::duration hardResetInterval = kHardResetInterval;

  // Starts moveUpWorker and moveDownWorker. The manager and the
  // configuration's logger and tracer must outlive the workers.
  void StartWorkers(const config::Config& cfg, workers::Manager& manager,
                    std::shared_ptr<session::Manager> sessionManager);
};

}  // namespace engine::packetmuxer
