#include "core/engine/controlchannel/controlchannel.h"

#include "core/engine/runtimex/runtimex.h"

namespace engine::controlchannel {
namespace {

constexpr const char* kUpName = "controlchannel: moveUpWorker";
constexpr const char* kDownName = "controlchannel: moveDownWorker";

struct workersState {
  model::Logger& logger;
  std::shared_ptr<PacketQueue> controlToReliable;
  std::shared_ptr<PacketQueue> reliableToControl;
  std::shared_ptr<BytesQueue> tlsRecordToControl;
  std::shared_ptr<BytesQueue> tlsRecordFromControl;
  std::shared_ptr<session::Manager> sessionManager;
  workers::Manager& workersManager;

  void moveUpWorker() {
    workers::OnReturn done(workersManager, kUpName);
    logger.Debugf("%s: started", kUpName);
    const runtimex::Signal& shutdown = workersManager.ShouldShutdown();
    for (;;) {
      std::optional<model::Packet> packet = reliableToControl->Recv(&shutdown);
      if (!packet) return;
      if (packet->Opcode != model::P_CONTROL_V1) continue;
      if (!tlsRecordFromControl->Send(std::move(packet->Payload), &shutdown)) return;
    }
  }

  void moveDownWorker() {
    workers::OnReturn done(workersManager, kDownName);
    logger.Debugf("%s: started", kDownName);
    const runtimex::Signal& shutdown = workersManager.ShouldShutdown();
    for (;;) {
      std::optional<std::vector<uint8_t>> record = tlsRecordToControl->Recv(&shutdown);
      if (!record) return;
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
  runtimex::Assert(ControlToReliable && TLSRecordFromControl, "signal is nil");
  auto ws = std::shared_ptr<workersState>(new workersState{cfg.Logger(), ControlToReliable, ReliableToControl,
                                                           TLSRecordToControl, TLSRecordFromControl,
                                                           std::move(sessionManager), manager});
  manager.StartWorker([ws] { ws->moveUpWorker(); });
  manager.StartWorker([ws] { ws->moveDownWorker(); });
}

}  // namespace engine::controlchannel
