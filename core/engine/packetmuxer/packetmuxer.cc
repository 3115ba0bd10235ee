/*
 * Runs two workers over one shared WorkersState. The up worker sends the client hard reset,
 * repeats it on a timer until the server answers, and sorts incoming datagrams: unwrap if needed,
 * parse, then pass on by opcode and negotiation state. The down worker turns packets from the
 * upper layers into bytes for the network. Both build those bytes through wireForm, so wrapping is
 * decided in one place. The negotiation state and the remote session ID live in the session
 * manager, which the reliable transport reads too.
 */
#include "core/engine/packetmuxer/packetmuxer.h"

#include <optional>

#include "core/engine/controlwrap/controlwrap.h"
#include "core/engine/runtimex/runtimex.h"

namespace engine::packetmuxer {

namespace {

constexpr const char* kUpName = "packetmuxer: moveUpWorker";
constexpr const char* kDownName = "packetmuxer: moveDownWorker";

const Error ErrNotReadyForData = Error::NewError("not ready to handle data");
const Error ErrMalformedInput = Error::NewError("malformed input");

struct WorkersState {
  model::Logger& logger;
  std::shared_ptr<SignalQueue> hardReset;
  // Client hard resets built so far, which the tracer gets as the retry count. Only the up worker
  // touches this and nextHardReset, so neither has a lock.
  int hardResetCount = 0;
  // The ticker: unarmed until the first hard reset, stopped by the server's.
  std::optional<runtimex::Clock::time_point> nextHardReset;
  std::chrono::steady_clock::duration hardResetInterval;
  std::shared_ptr<NotificationQueue> notifyTLS;
  std::shared_ptr<PacketQueue> dataOrControlToMuxer;
  std::shared_ptr<PacketQueue> muxerToReliable;
  std::shared_ptr<PacketQueue> muxerToData;
  std::shared_ptr<BytesQueue> muxerToNetwork;
  std::shared_ptr<BytesQueue> networkToMuxer;
  std::shared_ptr<session::Manager> sessionManager;
  model::HandshakeTracer& tracer;
  workers::Manager& workersManager;
  std::unique_ptr<controlwrap::Wrapper> wrapper;  // tls-auth / tls-crypt, or none

  void moveUpWorker();
  void moveDownWorker();
  Error startHardReset();
  Error serializeAndEmit(const model::Packet& packet);
  Error handleRawPacket(const std::vector<uint8_t>& raw);
  Error finishThreeWayHandshake(const model::Packet& packet);
  // The wire form of a packet: serialised, and wrapped when it is control.
  Result<std::vector<uint8_t>> wireForm(const model::Packet& packet);
};

Result<std::vector<uint8_t>> WorkersState::wireForm(const model::Packet& packet) {
  auto raw = packet.Bytes();
  // A failed serialisation also leaves here, so callers check one result for both steps.
  if (!raw.Ok() || !wrapper || packet.IsData()) return raw;
  return wrapper->Wrap(*raw);
}

void WorkersState::moveUpWorker() {
  workers::OnReturn done(workersManager, kUpName);
  logger.Debugf("%s: started", kUpName);
  const runtimex::Signal& shutdown = workersManager.ShouldShutdown();
  for (;;) {
    std::optional<bool> reset;
    std::optional<std::vector<uint8_t>> raw;
    // The index follows the order of the list: 0 shutdown, 1 hard reset, 2 network, and -1 when
    // nextHardReset passes. While nextHardReset is empty there is no deadline.
    int which = runtimex::Select({runtimex::SignalCase(shutdown), hardReset->RecvCase(&reset),
                                  networkToMuxer->RecvCase(&raw)},
                                 nextHardReset);
    switch (which) {
      case 0: return;
      case -1:  // the ticker
      case 1:
        // reset is empty on a tick as well, so which must be tested too. Swapping in a fresh queue
        // keeps the closed one from waking the loop again and again.
        if (which == 1 && !reset) {
          // The wiring closed the queue: nothing more will come from it.
          hardReset = std::make_shared<SignalQueue>(0);
          continue;
        }
        if (startHardReset()) return;
        break;
      case 2:
        if (!raw) return;  // networkio is gone
        (void)handleRawPacket(*raw);
        // Select prefers a ready input over a passed deadline: a stream of
        // stray datagrams must not hold back the hard reset's re-send.
        if (nextHardReset && runtimex::Clock::now() >= *nextHardReset && startHardReset()) return;
        break;
    }
  }
}

// Sends one client hard reset and arms the timer for the next. S_PRE_START has to be set before
// the send, because handleRawPacket takes the server's answer only in that state. The deadline
// counts from after the send, so time spent blocked on a full queue does not shorten the pause.
Error WorkersState::startHardReset() {
  hardResetCount++;
  sessionManager->SetNegotiationState(model::S_PRE_START);
  model::Packet packet = sessionManager->NewHardResetPacket();
  if (Error err = serializeAndEmit(packet)) return err;
  nextHardReset = runtimex::Clock::now() + hardResetInterval;
  return {};
}

Error WorkersState::serializeAndEmit(const model::Packet& packet) {
  auto raw = wireForm(packet);
  if (!raw.Ok()) return raw.Err();
  // Traced before the hand-over, so a packet abandoned at shutdown is still recorded, while the
  // log line below appears only for packets handed over.
  tracer.OnOutgoingPacket(packet, sessionManager->NegotiationState(), hardResetCount);
  if (!muxerToNetwork->Send(std::move(*raw), &workersManager.ShouldShutdown()))
    return ErrShuttingDown;
  packet.Log(logger, model::DirectionOutgoing);
  return {};
}

Error WorkersState::handleRawPacket(const std::vector<uint8_t>& wire) {
  std::optional<std::vector<uint8_t>> unwrapped;
  if (wrapper && !wire.empty() && controlwrap::IsWrapped(wire[0])) {
    auto plain = wrapper->Unwrap(wire);
    if (!plain.Ok()) {
      logger.Warnf("packetmuxer: moveUpWorker: %s: %s", wrapper->Name(),
                   plain.Err().Text().c_str());
      return {};
    }
    unwrapped = std::move(*plain);
  }
  const std::vector<uint8_t>& raw = unwrapped ? *unwrapped : wire;
  auto parsed = model::ParsePacket(raw);
  if (!parsed.Ok()) {
    logger.Warnf("packetmuxer: moveUpWorker: ParsePacket: %s", parsed.Err().Text().c_str());
    return {};
  }
  model::Packet& packet = *parsed;
  // Control traffic shows the server alive too (ping-restart).
  sessionManager->Liveness().Received(runtimex::Clock::now());
  const runtimex::Signal* shutdown = &workersManager.ShouldShutdown();
  const model::NegotiationState state = sessionManager->NegotiationState();

  // Outside S_PRE_START a server reset is ordinary control traffic and takes the next branch,
  // without touching state or timer.
  if (state == model::S_PRE_START && packet.Opcode == model::P_CONTROL_HARD_RESET_SERVER_V2) {
    packet.Log(logger, model::DirectionIncoming);
    nextHardReset.reset();
    return finishThreeWayHandshake(packet);
  }
  if (packet.IsControl() || packet.Opcode == model::P_ACK_V1) {
    if (!muxerToReliable->Send(std::move(packet), shutdown)) return ErrShuttingDown;
    return {};
  }
  // The comparison relies on the order of the state values: from S_GENERATED_KEYS on, the
  // remaining opcodes go to the data channel, unknown ones included.
  if (state < model::S_GENERATED_KEYS) {
    if (packet.Opcode == model::P_DATA_V1 || packet.Opcode == model::P_DATA_V2) {
      logger.Warn("packetmuxer: moveUpWorker: cannot handle data yet");
      return ErrNotReadyForData;
    }
    logger.Warn("malformed input");
    return ErrMalformedInput;
  }
  if (!muxerToData->Send(std::move(packet), shutdown)) return ErrShuttingDown;
  return {};
}

// The order matters: the reliable transport refuses packets while the remote session ID is empty,
// so that is stored before the reset is forwarded. The server's ID is the packet's LocalSessionID,
// since each side names itself there. TLS is told last, when the state is already S_START.
Error WorkersState::finishThreeWayHandshake(const model::Packet& packet) {
  const runtimex::Signal* shutdown = &workersManager.ShouldShutdown();
  sessionManager->SetRemoteSessionID(packet.LocalSessionID);
  sessionManager->SetNegotiationState(model::S_START);
  if (!muxerToReliable->Send(packet, shutdown)) return ErrShuttingDown;
  if (!notifyTLS->Send(model::Notification{model::NotificationReset}, shutdown))
    return ErrShuttingDown;
  return {};
}

void WorkersState::moveDownWorker() {
  workers::OnReturn done(workersManager, kDownName);
  logger.Debugf("%s: started", kDownName);
  const runtimex::Signal& shutdown = workersManager.ShouldShutdown();
  for (;;) {
    std::optional<model::Packet> packet = dataOrControlToMuxer->Recv(&shutdown);
    if (!packet) return;
    auto raw = wireForm(*packet);
    if (!raw.Ok()) {
      logger.Warnf("%s: cannot serialize packet: %s", kDownName, raw.Err().Text().c_str());
      continue;
    }
    if (!muxerToNetwork->Send(std::move(*raw), &shutdown)) return;
  }
}

}  // namespace

void Service::StartWorkers(const config::Config& cfg, workers::Manager& manager,
                           std::shared_ptr<session::Manager> sessionManager) {
  runtimex::Assert(HardReset && DataOrControlToMuxer && NetworkToMuxer, "signal is nil");
  runtimex::Assert(NotifyTLS && MuxerToReliable && MuxerToData && MuxerToNetwork, "signal is nil");
  auto wrapper = controlwrap::NewFromOptions(cfg.OpenVPNOptions());
  if (!wrapper.Ok()) {
    // The configuration reader checked the key: this is not expected.
    cfg.Logger().Warnf("packetmuxer: cannot wrap the control channel: %s",
                       wrapper.Err().Text().c_str());
    return;
  }
  // Both lambdas hold the shared pointer, so the state lives until the last worker is done. The
  // initialisers follow the field order of WorkersState and must move with it.
  auto ws = std::shared_ptr<WorkersState>(new WorkersState{
      cfg.Logger(), HardReset, 0, std::nullopt, hardResetInterval, NotifyTLS, DataOrControlToMuxer,
      MuxerToReliable, MuxerToData, MuxerToNetwork, NetworkToMuxer, std::move(sessionManager),
      cfg.Tracer(), manager, std::move(*wrapper)});
  manager.StartWorker([ws] { ws->moveUpWorker(); });
  manager.StartWorker([ws] { ws->moveDownWorker(); });
}

}  // namespace engine::packetmuxer
