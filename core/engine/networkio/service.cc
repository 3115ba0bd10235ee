/*
 * Runs two workers that carry packets between a framed connection and the muxer's queues, one per
 * direction. The up worker reads bursts and offers each packet to an optional hook, queuing what
 * the hook declines; the down worker writes queued packets to the socket. Both share one state
 * object, and either one leaving shuts the session down.
 */
#include <string>

#include "core/engine/networkio/networkio.h"
#include "core/engine/runtimex/coalesce.h"
#include "core/engine/runtimex/runtimex.h"

namespace engine::networkio {

namespace {

struct WorkersState {
  std::shared_ptr<model::Logger> keepLogger;  // set when the logger is shared
  std::shared_ptr<FramingConn> conn;
  // The manager, and the logger when keepLogger is null, are only referenced and must outlive both
  // workers.
  model::Logger& logger;
  workers::Manager& manager;
  std::shared_ptr<PacketQueue> muxerToNetwork;
  std::shared_ptr<PacketQueue> networkToMuxer;
  std::function<bool(const std::vector<uint8_t>&)> takeInbound;
  std::function<void()> inboundBatchEnd;
  std::function<void(const Error&)> onReadError;

  void moveUpWorker();
  void moveDownWorker();
};

constexpr const char* kUpName = "networkio: moveUpWorker";
constexpr const char* kDownName = "networkio: moveDownWorker";

// Most packets one read from the socket takes.
constexpr size_t kReadBurst = 32;

// Whatever way a worker leaves, it reports done and shuts the session down.
void WorkersState::moveUpWorker() {
  workers::OnReturn done(manager, kUpName);
  logger.Debug("networkio: moveUpWorker: started");
  std::vector<std::vector<uint8_t>> burst;
  for (;;) {
    Result<size_t> n = conn->ReadRawPackets(burst, kReadBurst);
    if (!n.Ok()) {
      logger.Debugf("%s: ReadRawPacket: %s", kUpName, n.Err().Text().c_str());
      // Closing the socket also ends the read with an error, so after shutdown the failure is
      // logged but not passed on.
      if (onReadError && !manager.ShouldShutdown().Fired()) onReadError(n.Err());
      return;
    }
    bool taken = false;
    for (size_t i = 0; i < *n; i++) {
      // The hook gets a const reference, so a packet it takes leaves its buffer in burst for
      // reuse; a declined one is moved out.
      if (takeInbound && takeInbound(burst[i])) {
        taken = true;
        continue;
      }
      if (!networkToMuxer->Send(std::move(burst[i]), &manager.ShouldShutdown())) return;
    }
    // Called once per burst: with 3 of 5 packets taken, it runs once after the fifth.
    if (taken && inboundBatchEnd) inboundBatchEnd();
    if (manager.ShouldShutdown().Fired()) return;
    // Only while data flows: the handshake's packets go on without a pause.
    if (taken) runtimex::CoalesceAfter(*n);
  }
}

void WorkersState::moveDownWorker() {
  workers::OnReturn done(manager, kDownName);
  logger.Debugf("%s: started", kDownName);
  for (;;) {
    std::optional<std::vector<uint8_t>> packet;
    // Shutdown is case 0, so that index means stop, as does a receive that yields no packet.
    if (runtimex::Select({runtimex::SignalCase(manager.ShouldShutdown()),
                          muxerToNetwork->RecvCase(&packet)}) == 0 ||
        !packet) {
      return;
    }
    if (Error err = conn->WriteRawPacket(*packet)) {
      logger.Infof("%s: WriteRawPacket: %s", kDownName, err.Text().c_str());
      return;
    }
  }
}

}  // namespace

namespace {

void start(std::shared_ptr<model::Logger> keep, model::Logger& logger, workers::Manager& manager,
           std::shared_ptr<FramingConn> conn, const Service& svc) {
  runtimex::Assert(conn != nullptr, "conn is nil");
  runtimex::Assert(svc.MuxerToNetwork != nullptr, "signal is nil");
  runtimex::Assert(svc.NetworkToMuxer != nullptr, "signal is nil");
  // Both closures share ws, keeping it alive until the last worker is gone. Queues and hooks are
  // copied, so set them on the Service beforehand.
  auto ws = std::make_shared<WorkersState>(
      WorkersState{std::move(keep), std::move(conn), logger, manager, svc.MuxerToNetwork,
                   svc.NetworkToMuxer, svc.TakeInbound, svc.InboundBatchEnd, svc.OnReadError});
  manager.StartWorker([ws] { ws->moveUpWorker(); });
  manager.StartWorker([ws] { ws->moveDownWorker(); });
}

}  // namespace

void Service::StartWorkers(model::Logger& logger, workers::Manager& manager,
                           std::shared_ptr<FramingConn> conn) {
  start(nullptr, logger, manager, std::move(conn), *this);
}

void Service::StartWorkers(const config::Config& config, workers::Manager& manager,
                           std::shared_ptr<FramingConn> conn) {
  std::shared_ptr<model::Logger> logger = config.LoggerPtr();
  start(logger, *logger, manager, std::move(conn), *this);
}

}  // namespace engine::networkio
