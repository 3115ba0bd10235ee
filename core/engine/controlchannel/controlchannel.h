// The control channel: turns the TLS byte stream into P_CONTROL_V1 packets
// for the reliable transport, and incoming control packets back into bytes.
// It also opens key renegotiations: it answers the server's soft reset with
// ours, starts one itself when the session asks for it (RenegotiateAt), and
// tells the TLS layer to run the new negotiation's handshake.
#pragma once

#include <memory>
#include <vector>

#include "core/engine/config/config.h"
#include "core/engine/model/model.h"
#include "core/engine/runtimex/chan.h"
#include "core/engine/session/session.h"
#include "core/engine/workers/workers.h"

namespace engine::controlchannel {

using PacketQueue = runtimex::Chan<model::Packet>;
using BytesQueue = runtimex::Chan<std::vector<uint8_t>>;

// The controlchannel layer of one session; the tunnel wiring fills the queues.
struct Service {
  // Receive sides.
  std::shared_ptr<PacketQueue> ReliableToControl;  // in-order control packets
  std::shared_ptr<BytesQueue> TLSRecordToControl;  // bytes the TLS layer writes
  // Send sides.
  std::shared_ptr<PacketQueue> ControlToReliable;
  std::shared_ptr<BytesQueue> TLSRecordFromControl;  // bytes for the TLS layer to read
  std::shared_ptr<runtimex::Chan<model::Notification>>
      NotifyTLS;  // a renegotiation's reset is done

  // Starts moveUpWorker and moveDownWorker. The manager and the
  // configuration's logger must outlive the workers.
  void StartWorkers(const config::Config& cfg, workers::Manager& manager,
                    std::shared_ptr<session::Manager> sessionManager);
};

}  // namespace engine::controlchannel
