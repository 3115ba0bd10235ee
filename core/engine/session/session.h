// The session manager: the one object every worker of a tunnel shares.
// It owns the session IDs, the packet-ID counters, the negotiation state
// with its ready/failure hand-overs, the key slot and the tunnel info.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "core/engine/config/config.h"
#include "core/engine/model/model.h"
#include "core/engine/optional/value.h"
#include "core/engine/runtimex/chan.h"
#include "core/engine/session/keys.h"

namespace engine::session {

class Manager {
 public:
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  model::SessionID LocalSessionID() const;
  // Empty until the server's hard reset arrived.
  std::vector<uint8_t> RemoteSessionID() const;
  bool IsRemoteSessionIDSet() const;
  // Once per session; a second call is a programming error.
  void SetRemoteSessionID(const model::SessionID& id);

  // The client hard reset: packet ID 0, no ACKs, no payload.
  model::Packet NewHardResetPacket() const;
  // A packet with the next ID of the control counter (control opcodes) or
  // of the data counter (everything else). ErrExpiredKey once a counter is
  // exhausted: counters never wrap.
  Result<model::Packet> NewPacket(model::Opcode opcode, std::vector<uint8_t> payload);
  Result<model::Packet> NewACKForPacketIDs(std::vector<model::PacketID> ids);
  // The next data packet ID.
  Result<model::PacketID> LocalDataPacketID();

  model::NegotiationState NegotiationState() const;
  // Moves the state; S_GENERATED_KEYS delivers true on Ready() (once).
  void SetNegotiationState(model::NegotiationState s);

  Result<std::shared_ptr<DataChannelKey>> ActiveKey() const;
  uint8_t CurrentKeyID() const;

  // Replaces the tunnel info with the one parsed from the server's
  // key-method-2 options text (only "tun-mtu" is taken).
  Error InitTunnelInfo(std::string_view remoteOptions);
  // Copies addresses and peer ID from the push reply, keeping the MTU.
  void UpdateTunnelInfo(const model::TunnelInfo& info);
  model::TunnelInfo TunnelInfo() const;

  // One slot each: the hand-over never blocks the sender, and a value sent
  // before the tunnel starter begins waiting is still there for it.
  runtimex::Chan<bool>& Ready() { return ready_; }
  runtimex::Chan<Error>& Failure() { return failure_; }
  // The TLS layer's fatal error; the first one is kept, later ones dropped.
  // False when one was already pending.
  bool ReportFailure(const Error& err) { return failure_.TrySend(err); }

  model::Logger& Logger() const { return *logger_; }

  // Test seam: sets the next control and data packet IDs.
  void SetPacketIDCountersForTesting(model::PacketID control, model::PacketID data);

 private:
  friend Result<std::shared_ptr<Manager>> NewManager(const config::Config& cfg);
  explicit Manager(const config::Config& cfg);

  uint8_t keyID_ = 0;
  std::vector<std::shared_ptr<DataChannelKey>> keys_;
  model::PacketID localControlPacketID_ = 1;
  model::PacketID localDataPacketID_ = 1;
  model::SessionID localSessionID_{};
  std::shared_ptr<model::Logger> logger_;
  mutable std::mutex mu_;
  model::NegotiationState negState_ = model::S_UNDEF;
  optional::Value<model::SessionID> remoteSessionID_;
  model::TunnelInfo tunnelInfo_;
  std::shared_ptr<model::HandshakeTracer> tracer_;
  bool readySent_ = false;
  runtimex::Chan<bool> ready_{1};
  runtimex::Chan<Error> failure_{1};
};

// Draws the local session ID and the local key source.
Result<std::shared_ptr<Manager>> NewManager(const config::Config& cfg);

}  // namespace engine::session
