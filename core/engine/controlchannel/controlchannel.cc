/*
 * Two workers move control traffic between the reliable transport and the TLS layer through the
 * queues set in Service. moveUpWorker takes packets from below, passes payloads of the current key
 * ID up and hands soft resets to onSoftReset; moveDownWorker turns each TLS record into one packet
 * and opens our own renegotiations when their time comes. Both work on one WorkersState and meet
 * in the session manager, which holds the negotiation state and the key IDs. TLS is told to start
 * a new handshake once the server's soft reset arrives, whichever side asked first.
 */
#include "core/engine/controlchannel/controlchannel.h"

#include "core/engine/runtimex/runtimex.h"

namespace engine::controlchannel {
namespace {

constexpr const char* kUpName = "controlchannel: moveUpWorker";
constexpr const char* kDownName = "controlchannel: moveDownWorker";

// Both worker closures hold this through a shared_ptr, so it lives until the last of them is gone.
// The logger and the workers manager are plain references, which it does not keep alive.
struct WorkersState {
  model::Logger& logger;
  std::shared_ptr<PacketQueue> controlToReliable;
  std::shared_ptr<PacketQueue> reliableToControl;
  std::shared_ptr<BytesQueue> tlsRecordToControl;
  std::shared_ptr<BytesQueue> tlsRecordFromControl;
  std::shared_ptr<runtimex::Chan<model::Notification>> notifyTLS;
  std::shared_ptr<session::Manager> sessionManager;
  workers::Manager& workersManager;

  void moveUpWorker() {
    workers::OnReturn done(workersManager, kUpName);
    logger.Debugf("%s: started", kUpName);
    const runtimex::Signal& shutdown = workersManager.ShouldShutdown();
    for (;;) {
      std::optional<model::Packet> packet = reliableToControl->Recv(&shutdown);
      if (!packet) return;
      if (packet->Opcode == model::P_CONTROL_SOFT_RESET_V1) {
        // False means shutdown cut a queue send short. A reset that is ignored or cannot be
        // answered gives true, so the worker carries on.
        if (!onSoftReset(*packet)) return;
        continue;
      }
      if (packet->Opcode != model::P_CONTROL_V1) continue;
      // Bytes of an earlier negotiation's TLS session must not reach the
      // current one.
      if (packet->KeyID != sessionManager->CurrentKeyID()) {
        logger.Debugf("%s: dropping control data of key ID %d", kUpName, packet->KeyID);
        continue;
      }
      if (!tlsRecordFromControl->Send(std::move(packet->Payload), &shutdown)) return;
    }
  }

  // The server's soft reset: ours answers it unless we asked first; either
  // way the new negotiation's TLS handshake starts. False at shutdown.
  bool onSoftReset(const model::Packet& packet) {
    const runtimex::Signal& shutdown = workersManager.ShouldShutdown();
    if (sessionManager->NegotiationState() < model::S_GENERATED_KEYS) {
      logger.Warnf("%s: soft reset before the first keys, ignored", kUpName);
      return true;
    }
    // After our own reset the current key ID is already the new one, so the server's answer skips
    // this block and no second reset goes out.
    if (packet.KeyID != sessionManager->CurrentKeyID()) {
      if (packet.KeyID != sessionManager->NextKeyID()) {
        logger.Warnf("%s: soft reset with unexpected key ID %d, ignored", kUpName, packet.KeyID);
        return true;
      }
      auto ours = sessionManager->StartKeyNegotiation(packet.KeyID, runtimex::Clock::now());
      if (!ours.Ok()) {
        logger.Warnf("%s: cannot renegotiate: %s", kUpName, ours.Err().Text().c_str());
        return true;
      }
      // Our reset is queued before TLS is notified, so it stays ahead of the handshake bytes that
      // the notification sets off.
      if (!controlToReliable->Send(std::move(*ours), &shutdown)) return false;
    }
    return notifyTLS->Send(model::Notification{model::NotificationReset}, &shutdown);
  }

  void moveDownWorker() {
    workers::OnReturn done(workersManager, kDownName);
    logger.Debugf("%s: started", kDownName);
    const runtimex::Signal& shutdown = workersManager.ShouldShutdown();
    for (;;) {
      std::optional<std::vector<uint8_t>> record;
      std::optional<bool> wake;
      // The result is the index of the case that fired, or -1 once RenegotiateAt has passed. That
      // time is read anew each round, so a wake only has to restart the loop.
      const int which =
          runtimex::Select({runtimex::SignalCase(shutdown), tlsRecordToControl->RecvCase(&record),
                            sessionManager->RenegotiationWake().RecvCase(&wake)},
                           sessionManager->RenegotiateAt());
      if (which == 0) return;
      if (which == 2) continue;  // the time to renegotiate may have moved
      if (which == -1) {
        // Our own renegotiation ("reneg-sec", counters near their end, or a
        // negotiation that got stuck).
        auto reset = sessionManager->StartKeyNegotiation(sessionManager->NextKeyID(),
                                                         runtimex::Clock::now());
        // Unlike in onSoftReset, a failure here ends the worker.
        if (!reset.Ok()) {
          logger.Warnf("%s: cannot renegotiate: %s", kDownName, reset.Err().Text().c_str());
          return;
        }
        // TLS is not notified yet: the handshake waits for the server's answering soft reset,
        // which moveUpWorker receives.
        if (!controlToReliable->Send(std::move(*reset), &shutdown)) return;
        continue;
      }
      if (!record) return;
      // One record makes one packet, whatever its size. Once the packet IDs run out NewPacket
      // fails, and the return ends the session.
      auto packet = sessionManager->NewPacket(model::P_CONTROL_V1, std::move(*record));
      if (!packet.Ok()) {
        logger.Warnf("%s: NewPacket: %s", kDownName, packet.Err().Text().c_str());
        return;
      }
      if (!controlToReliable->Send(std::move(*packet), &shutdown)) return;
    }
  }
};

}  // namespace

void Service::StartWorkers(const config::Config& cfg, workers::Manager& manager,
                           std::shared_ptr<session::Manager> sessionManager) {
  runtimex::Assert(ReliableToControl && TLSRecordToControl, "signal is nil");
  runtimex::Assert(ControlToReliable && TLSRecordFromControl && NotifyTLS, "signal is nil");
  auto ws = std::shared_ptr<WorkersState>(
      new WorkersState{cfg.Logger(), ControlToReliable, ReliableToControl, TLSRecordToControl,
                       TLSRecordFromControl, NotifyTLS, std::move(sessionManager), manager});
  manager.StartWorker([ws] { ws->moveUpWorker(); });
  manager.StartWorker([ws] { ws->moveDownWorker(); });
}

}  // namespace engine::controlchannel
