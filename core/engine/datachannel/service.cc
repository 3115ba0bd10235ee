#include <mutex>
#include <string>

#include "core/engine/datachannel/datachannel.h"
#include "core/engine/datachannel/messages.h"
#include "core/engine/runtimex/runtimex.h"

namespace engine::datachannel {
namespace {

constexpr const char* kKeyName = "datachannel: keyWorker";
constexpr const char* kDownName = "datachannel:moveDownWorker";
constexpr const char* kUpName = "datachannel: moveUpWorker";
constexpr const char* kKeepaliveName = "datachannel: keepaliveWorker";

// Whatever way a worker leaves, it reports done and shuts the session down.
struct WorkersState {
  std::shared_ptr<DataChannel> dataChannel;
  std::shared_ptr<PacketQueue> dataOrControlToMuxer;
  std::shared_ptr<BytesQueue> dataToTUN;
  std::shared_ptr<KeyQueue> keyReady;
  model::Logger& logger;
  std::shared_ptr<PacketQueue> muxerToData;
  std::shared_ptr<session::Manager> sessionManager;
  std::shared_ptr<BytesQueue> tunToData;
  std::function<Error(std::span<const uint8_t>)> writeToNetwork;
  workers::Manager& workersManager;
  session::KeepaliveTimers configuredTimers;
  std::chrono::milliseconds probeWindow;
  // Fired by the key worker after the first good derivation.
  runtimex::Signal firstKeyReady;

  void keyWorker();
  void moveDownWorker();
  void moveUpWorker();
  void keepaliveWorker();
  // False when the session shuts down first.
  bool waitForFirstKeys() {
    return runtimex::Select({runtimex::SignalCase(workersManager.ShouldShutdown()),
                             runtimex::SignalCase(firstKeyReady)}) == 1;
  }
  // Decrypts one data packet into DataToTUN; false when the session shuts down.
  bool moveUp(const model::Packet& packet);
  // Decrypts one data packet: its inner IP packet, or nothing for a packet
  // that carries none (ping, OCC, one that fails). Sets *ended when the
  // server announced its exit.
  std::optional<std::vector<uint8_t>> open(const model::Packet& packet, bool* ended);
  bool takeInbound(const std::vector<uint8_t>& raw);
  void inboundBatchEnd();
  // Encrypts one inner packet and writes it to the server; false when the
  // connection failed (the session then ends). Under sendMu.
  bool sendLocked(std::span<const uint8_t> ip);
  // The OutboundSender: the packets on the caller's thread, once keys exist.
  bool sendNow(std::vector<std::vector<uint8_t>>& ips);

  // Packets leave in the order of their IDs, whichever thread sends them.
  std::mutex sendMu;

  // The network reader's burst so far (its thread only).
  std::vector<std::vector<uint8_t>> inbound;
};

void WorkersState::keyWorker() {
  workers::OnReturn done(workersManager, kKeyName);
  logger.Debugf("%s: started", kKeyName);
  const runtimex::Signal& shutdown = workersManager.ShouldShutdown();
  for (;;) {
    std::optional<std::shared_ptr<session::DataChannelKey>> slot = keyReady->Recv(&shutdown);
    if (!slot) return;
    if (Error err = dataChannel->setupKeys(*slot)) {
      logger.Warnf("error on key derivation: %s", err.Text().c_str());
      continue;
    }
    // The first keys open the data path; later ones replace the keys in use.
    if (sessionManager->NegotiationState() < model::S_GENERATED_KEYS) {
      sessionManager->SetNegotiationState(model::S_GENERATED_KEYS);
    } else {
      logger.Infof("renegotiation: data channel keys of key ID %u in use", (*slot)->Index());
    }
    sessionManager->KeyEstablished(static_cast<uint8_t>((*slot)->Index()), runtimex::Clock::now());
    firstKeyReady.Fire();
  }
}

void WorkersState::moveDownWorker() {
  workers::OnReturn done(workersManager, kDownName);
  logger.Debugf("%s: started", kDownName);
  const runtimex::Signal& shutdown = workersManager.ShouldShutdown();
  if (!waitForFirstKeys()) return;
  for (;;) {
    std::optional<std::vector<uint8_t>> ip = tunToData->Recv(&shutdown);
    if (!ip) return;
    if (writeToNetwork) {
      std::lock_guard<std::mutex> lock(sendMu);
      if (!sendLocked(*ip)) return;
      continue;
    }
    auto packet = dataChannel->writePacket(*ip);
    if (!packet.Ok()) {
      logger.Warnf("error encrypting: %s", packet.Err().Text().c_str());
      continue;
    }
    if (!dataOrControlToMuxer->Send(std::move(*packet), &shutdown)) return;
    sessionManager->Liveness().Sent(runtimex::Clock::now());
  }
}

bool WorkersState::sendLocked(std::span<const uint8_t> ip) {
  auto packet = dataChannel->writePacket(ip);
  if (!packet.Ok()) {
    logger.Warnf("error encrypting: %s", packet.Err().Text().c_str());
    return true;
  }
  auto raw = packet->Bytes();
  if (!raw.Ok()) {
    logger.Warnf("%s: cannot serialize packet: %s", kDownName, raw.Err().Text().c_str());
    return true;
  }
  if (Error err = writeToNetwork(*raw)) {
    logger.Infof("%s: WriteRawPacket: %s", kDownName, err.Text().c_str());
    return false;
  }
  sessionManager->Liveness().Sent(runtimex::Clock::now());
  return true;
}

bool WorkersState::sendNow(std::vector<std::vector<uint8_t>>& ips) {
  if (!firstKeyReady.Fired()) return false;
  std::lock_guard<std::mutex> lock(sendMu);
  for (const auto& ip : ips) {
    if (!sendLocked(ip)) {
      // As the encrypting worker does when its write fails.
      workersManager.StartShutdown();
      break;
    }
  }
  return true;
}

void WorkersState::moveUpWorker() {
  workers::OnReturn done(workersManager, kUpName);
  logger.Debugf("%s: started", kUpName);
  const runtimex::Signal& shutdown = workersManager.ShouldShutdown();
  for (;;) {
    std::optional<model::Packet> packet = muxerToData->Recv(&shutdown);
    if (!packet || !moveUp(*packet)) return;
  }
}

bool WorkersState::moveUp(const model::Packet& packet) {
  bool ended = false;
  std::optional<std::vector<uint8_t>> ip = open(packet, &ended);
  if (ended) return false;
  return !ip || dataToTUN->Send(std::move(*ip), &workersManager.ShouldShutdown());
}

std::optional<std::vector<uint8_t>> WorkersState::open(const model::Packet& packet, bool* ended) {
  auto ip = dataChannel->readPacket(packet);
  if (!ip.Ok()) {
    logger.Warnf("error decrypting: %s", ip.Err().Text().c_str());
    return std::nullopt;
  }
  sessionManager->Liveness().Received(runtimex::Clock::now());
  switch (ClassifyPayload(*ip)) {
    case DataMessage::kIPPacket: break;
    case DataMessage::kPing:
    case DataMessage::kOCCOther: return std::nullopt;
    case DataMessage::kOCCExit: {
      // explicit-exit-notify on the data channel: the server is going away.
      const Error reason = session::ErrServerExit.WithDetail("OCC exit");
      logger.Infof("%s: %s", kUpName, reason.Text().c_str());
      sessionManager->SetEndReason(reason);
      workersManager.StartShutdown();
      *ended = true;
      return std::nullopt;
    }
  }
  // Not an IP packet either: no IPv4 packet is this short.
  if (ip->size() == 16) return std::nullopt;
  return std::move(*ip);
}

void WorkersState::keepaliveWorker() {
  workers::OnReturn done(workersManager, kKeepaliveName);
  logger.Debugf("%s: started", kKeepaliveName);
  const runtimex::Signal& shutdown = workersManager.ShouldShutdown();
  // The timers start with the data path, when the pushed ones are known.
  if (!waitForFirstKeys()) return;
  const model::TunnelInfo pushed = sessionManager->TunnelInfo();
  const session::KeepaliveTimers timers =
      session::EffectiveTimers(configuredTimers, pushed.Ping, pushed.PingRestart);
  session::PeerLiveness& liveness = sessionManager->Liveness();
  liveness.Start(timers, runtimex::Clock::now());
  if (timers.ping.count() > 0 || timers.pingRestart.count() > 0) {
    logger.Infof("%s: ping %lld s, ping-restart %lld s", kKeepaliveName,
                 static_cast<long long>(timers.ping.count()),
                 static_cast<long long>(timers.pingRestart.count()));
  }
  // Through the encrypting worker, which keeps the packet IDs in order. When
  // its queue is full, data is on its way anyway.
  auto send = [this](std::vector<uint8_t> payload) {
    (void)tunToData->TrySend(std::move(payload));
  };
  session::SleepWatch sleep;
  for (;;) {
    const auto now = runtimex::Clock::now();
    if (auto away = sleep.Woke(now, std::chrono::system_clock::now())) {
      const auto s = std::chrono::duration_cast<std::chrono::seconds>(*away).count();
      const std::string why = "after a pause of " + std::to_string(s) + " s";
      logger.Infof("%s: asking the server for an answer %s", kKeepaliveName, why.c_str());
      liveness.StartProbe(now + session::kSleepSettle, why, probeWindow);
    }
    switch (liveness.Check(now)) {
      case session::PeerLiveness::Due::kNothing: break;
      case session::PeerLiveness::Due::kPing:
        send(std::vector<uint8_t>(kPingPayload.begin(), kPingPayload.end()));
        liveness.Sent(now);
        break;
      case session::PeerLiveness::Due::kProbe:
        // The server answers an OCC request at once.
        send(OCCRequestPayload());
        liveness.ProbeSent(now);
        break;
      case session::PeerLiveness::Due::kUnanswered: {
        const Error reason = Error::Carrying(
            session::ErrUnanswered.Text() + " " + liveness.ProbeReason(), {session::ErrUnanswered});
        logger.Warnf("%s: %s", kKeepaliveName, reason.Text().c_str());
        sessionManager->SetEndReason(reason);
        return;
      }
      case session::PeerLiveness::Due::kRestart: {
        const auto silent = std::chrono::duration_cast<std::chrono::seconds>(liveness.Silence(now));
        const Error reason = session::ErrPingRestart.WithDetail(
            "nothing from the server for " + std::to_string(silent.count()) + " s");
        logger.Warnf("%s: %s", kKeepaliveName, reason.Text().c_str());
        sessionManager->SetEndReason(reason);
        return;
      }
    }
    // At least every tick, so that a sleep of the whole process shows.
    auto wake = now + session::kSleepTick;
    if (auto next = liveness.NextCheck(); next && *next < wake) wake = *next;
    std::optional<std::string> probeWhy;
    switch (runtimex::Select(
        {runtimex::SignalCase(shutdown), sessionManager->ProbeRequests().RecvCase(&probeWhy)},
        wake)) {
      case 0: return;
      case 1:
        if (probeWhy) {
          logger.Infof("%s: asking the server for an answer %s", kKeepaliveName, probeWhy->c_str());
          liveness.StartProbe(runtimex::Clock::now(), *probeWhy, probeWindow);
        }
        break;
      default: break;
    }
  }
}

bool WorkersState::takeInbound(const std::vector<uint8_t>& raw) {
  // Before the keys exist the muxer reports stray data packets.
  if (raw.empty() || !model::Opcode(raw[0] >> 3).IsData() ||
      sessionManager->NegotiationState() < model::S_GENERATED_KEYS) {
    return false;
  }
  auto parsed = model::ParsePacket(raw);
  if (!parsed.Ok()) return false;
  bool ended = false;
  if (auto ip = open(*parsed, &ended)) inbound.push_back(std::move(*ip));
  return true;
}

void WorkersState::inboundBatchEnd() {
  if (inbound.empty()) return;
  // The whole burst to the TUN's reader at once where it takes them here,
  // else through its queue.
  if (std::shared_ptr<const session::InboundReceiver> receiver = sessionManager->Inbound()) {
    (*receiver)(inbound);
  } else {
    for (auto& ip : inbound) {
      if (!dataToTUN->Send(std::move(ip), &workersManager.ShouldShutdown())) break;
    }
  }
  inbound.clear();
}

}  // namespace

void Service::StartWorkers(const config::Config& cfg, workers::Manager& manager,
                           std::shared_ptr<session::Manager> sessionManager) {
  runtimex::Assert(MuxerToData != nullptr, "signal is nil");
  runtimex::Assert(KeyReady != nullptr, "signal is nil");
  runtimex::Assert(TUNToData != nullptr, "signal is nil");
  runtimex::Assert(DataOrControlToMuxer != nullptr, "signal is nil");
  runtimex::Assert(DataToTUN != nullptr, "signal is nil");
  model::Logger& logger = cfg.Logger();
  auto dc = NewDataChannelFromOptions(logger, cfg.OpenVPNOptions(), sessionManager);
  if (!dc.Ok()) {
    logger.Warnf("cannot initialize channel %s", dc.Err().Text().c_str());
    return;
  }
  auto ws = std::shared_ptr<WorkersState>(
      new WorkersState{*dc,
                       DataOrControlToMuxer,
                       DataToTUN,
                       KeyReady,
                       logger,
                       MuxerToData,
                       std::move(sessionManager),
                       TUNToData,
                       WriteToNetwork,
                       manager,
                       {std::chrono::seconds(cfg.OpenVPNOptions().Ping),
                        std::chrono::seconds(cfg.OpenVPNOptions().PingRestart)},
                       ProbeWindow,
                       {}});
  TakeInbound = [ws](const std::vector<uint8_t>& raw) { return ws->takeInbound(raw); };
  InboundBatchEnd = [ws] { ws->inboundBatchEnd(); };
  if (WriteToNetwork && SendOnWritersThread) {
    // Weak: the session keeps the sender, and the workers keep the session.
    std::weak_ptr<WorkersState> weak = ws;
    ws->sessionManager->SetOutboundSender(std::make_shared<const session::OutboundSender>(
        [weak](std::vector<std::vector<uint8_t>>& ips) {
          auto state = weak.lock();
          return state && state->sendNow(ips);
        }));
  }
  manager.StartWorker([ws] { ws->keyWorker(); });
  manager.StartWorker([ws] { ws->moveDownWorker(); });
  manager.StartWorker([ws] { ws->moveUpWorker(); });
  manager.StartWorker([ws] { ws->keepaliveWorker(); });
}

}  // namespace engine::datachannel
