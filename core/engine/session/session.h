// The session manager: the one object every worker of a tunnel shares.
// It owns the session IDs, the packet-ID counters, the negotiation state
// with its ready/failure hand-overs, the key slots and the tunnel info.
//
// Keys: the first negotiation runs on key ID 0; every renegotiation (a soft
// reset, started by either side) runs a new TLS session on the same control
// channel under the next key ID, 1 to 7 and then 1 again. Control packets
// carry the key ID of the negotiation they belong to and count their packet
// IDs afresh for each; data packets count per key as well.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/config/config.h"
#include "core/engine/model/model.h"
#include "core/engine/runtimex/chan.h"
#include "core/engine/session/keys.h"
#include "core/engine/session/liveness.h"

namespace engine::session {

// Why a session ended when the engine knows better than "EOF": the server
// announced its exit ("RESTART" on the control channel, or an
// OCC exit on the data channel, as explicit-exit-notify sends them) ...
extern const Error ErrServerExit;  // "server exit notification"
// ... or nothing came from the server for "ping-restart" seconds ...
extern const Error ErrPingRestart;  // "inactivity timeout (ping-restart)"
// ... or it closed the connection (TCP), as it does when it stops ...
extern const Error ErrServerClosed;  // "the server closed the connection"
// ... or it did not answer a probe after a network change or a pause ...
extern const Error ErrUnanswered;  // "the server did not answer"
// ... or the machine's network changed under a TCP connection.
extern const Error ErrNetworkChanged;  // "the network changed"

// Takes decrypted inner packets a burst at a time on the network reader's
// thread; it may move the packets out.
using InboundReceiver = std::function<void(std::vector<std::vector<uint8_t>>&)>;
// Encrypts and sends inner packets on the caller's thread; false (nothing
// sent) until the data channel has keys.
using OutboundSender = std::function<bool(std::vector<std::vector<uint8_t>>&)>;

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
  // The same for packets of the negotiation with `keyID`.
  Result<model::Packet> NewACKForPacketIDs(uint8_t keyID, std::vector<model::PacketID> ids);
  // The next data packet ID of the current key.
  Result<model::PacketID> LocalDataPacketID();
  // The next data packet ID of `keyID`'s data key. Nearing the end of the
  // counter asks for a renegotiation (RenegotiateAt).
  Result<model::PacketID> LocalDataPacketID(uint8_t keyID);

  model::NegotiationState NegotiationState() const;
  // Moves the state; S_GENERATED_KEYS delivers true on Ready() (once).
  void SetNegotiationState(model::NegotiationState s);

  // The slot of the current negotiation's key ID.
  Result<std::shared_ptr<DataChannelKey>> ActiveKey() const;
  // The key ID of the negotiation running or last run on the control channel.
  uint8_t CurrentKeyID() const;

  // ---- renegotiation ----------------------------------------------------------
  // The key ID the next renegotiation takes: 1 to 7, then 1 again.
  uint8_t NextKeyID() const;
  // Starts negotiating `keyID` (not the current one, never 0): a fresh slot
  // with a new local key source, control packet IDs from 0 again. Returns
  // our P_CONTROL_SOFT_RESET_V1 for it, which takes packet ID 0.
  Result<model::Packet> StartKeyNegotiation(uint8_t keyID, runtimex::Clock::time_point now);
  // The data channel took the keys of `keyID` into use: the negotiation is
  // over and the renegotiation clock starts again.
  void KeyEstablished(uint8_t keyID, runtimex::Clock::time_point now);
  // A negotiation started and its keys are not in use yet.
  bool Negotiating() const;
  // When the client should start a renegotiation by itself: "reneg-sec"
  // after the last key, at once when a data packet counter nears its end,
  // or again when a negotiation has been stuck for the handshake window.
  // None before the first keys or when nothing asks for one.
  std::optional<runtimex::Clock::time_point> RenegotiateAt() const;
  // Receives a value whenever RenegotiateAt may have moved (one slot).
  runtimex::Chan<bool>& RenegotiationWake() { return renegotiationWake_; }

  // The password of later key-method-2 messages: the server's pushed
  // "auth-token" when there is one, the configured password otherwise.
  std::string Password() const;
  void SetAuthToken(std::string token);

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

  // ---- the end of the session -----------------------------------------------------
  // The packet paths and the keepalive worker keep it.
  PeerLiveness& Liveness() { return liveness_; }
  // Asks the keepalive worker to probe the server at once (from any thread);
  // `why` completes the session's end reason when no answer comes.
  void RequestProbe(std::string why) { (void)probeRequests_.TrySend(std::move(why)); }
  // Receives those requests (one slot: a request already waiting is enough).
  runtimex::Chan<std::string>& ProbeRequests() { return probeRequests_; }
  // Records why the session ends, for the tunnel to return instead of
  // "EOF"; the caller then starts the shutdown. The first reason is kept.
  void SetEndReason(const Error& reason);
  // The reason recorded, or no error.
  Error EndReason() const;

  // ---- the data path -----------------------------------------------------------
  // The TUN's reader when it takes decrypted packets on the network reader's
  // thread, with no hand-over; null while it reads them from its queue.
  void SetInboundReceiver(std::shared_ptr<const InboundReceiver> r) {
    inbound_.store(std::move(r));
  }
  std::shared_ptr<const InboundReceiver> Inbound() const { return inbound_.load(); }
  // The data channel's sender when the TUN's writer may encrypt and send on
  // its own thread (UDP, where a send never waits for the server); null
  // while inner packets go through the encrypting worker's queue.
  void SetOutboundSender(std::shared_ptr<const OutboundSender> s) { outbound_.store(std::move(s)); }
  std::shared_ptr<const OutboundSender> Outbound() const { return outbound_.load(); }

  model::Logger& Logger() const { return *logger_; }

  // Test seam: sets the next control and data packet IDs.
  void SetPacketIDCountersForTesting(model::PacketID control, model::PacketID data);

 private:
  friend Result<std::shared_ptr<Manager>> NewManager(const config::Config& cfg);
  explicit Manager(const config::Config& cfg);

  model::PacketID& dataCounterLocked(uint8_t keyID) { return localDataPacketIDs_[keyID & 7]; }

  uint8_t keyID_ = 0;
  std::vector<std::shared_ptr<DataChannelKey>> keys_;  // one per key ID, 8 in all
  model::PacketID localControlPacketID_ = 1;
  std::array<model::PacketID, 8> localDataPacketIDs_;
  model::SessionID localSessionID_{};
  std::shared_ptr<model::Logger> logger_;
  mutable std::mutex mu_;
  model::NegotiationState negState_ = model::S_UNDEF;
  std::optional<model::SessionID> remoteSessionID_;
  model::TunnelInfo tunnelInfo_;
  std::shared_ptr<model::HandshakeTracer> tracer_;
  bool readySent_ = false;
  runtimex::Chan<bool> ready_{1};
  runtimex::Chan<Error> failure_{1};

  std::chrono::seconds renegSec_{0};
  bool negotiating_ = false;
  runtimex::Clock::time_point negotiationStarted_{};
  runtimex::Clock::time_point keyEstablished_{};
  bool countersNearEnd_ = false;
  runtimex::Chan<bool> renegotiationWake_{1};
  std::string password_;
  std::string authToken_;
  PeerLiveness liveness_;
  runtimex::Chan<std::string> probeRequests_{1};
  Error endReason_;
  std::atomic<std::shared_ptr<const InboundReceiver>> inbound_;
  std::atomic<std::shared_ptr<const OutboundSender>> outbound_;
};

// Data packets of one key before the client renegotiates by itself; the
// rest of the counter covers the renegotiation.
inline constexpr model::PacketID kRenegotiateAtPacketID = 0xFF000000;
// How long a negotiation may take before it is started again.
inline constexpr std::chrono::seconds kHandshakeWindow{60};

// Draws the local session ID and the local key source.
Result<std::shared_ptr<Manager>> NewManager(const config::Config& cfg);

}  // namespace engine::session
