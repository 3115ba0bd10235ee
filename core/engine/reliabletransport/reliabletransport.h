// The reliable transport: an ordered, acknowledged, retransmitted stream of
// control packets between the packet muxer and the control channel.
//
// Each key negotiation (key ID) is a stream of its own: its packet IDs start
// again at 0 with the reset that opens it, and acknowledgements name packets
// of the key ID in their header. Only the negotiations of the current and
// the previous key ID are followed.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "core/engine/config/config.h"
#include "core/engine/model/model.h"
#include "core/engine/runtimex/chan.h"
#include "core/engine/session/session.h"
#include "core/engine/workers/workers.h"

namespace engine::reliabletransport {

using PacketQueue = runtimex::Chan<model::Packet>;
using Clock = runtimex::Clock;

inline constexpr size_t kReliableRecvBufferSize = 12;
inline constexpr size_t kReliableSendBufferSize = 6;
inline constexpr size_t kAckSetCapacity = 8;
inline constexpr size_t kMaxAcksPerOutgoingPacket = 4;
inline constexpr int kEarlyRetransmitAfterHigherAcks = 3;
inline constexpr Clock::duration kMaxBackoff = std::chrono::seconds(60);
inline constexpr Clock::duration kAckGracePeriod = std::chrono::milliseconds(20);
inline constexpr size_t kIncomingSeenCapacity = 100;

// What the up worker tells the down worker about one accepted packet.
struct IncomingPacketSeen {
  std::optional<model::PacketID> id;  // absent for P_ACK_V1
  std::vector<model::PacketID> acks;
  uint8_t keyID = 0;  // the negotiation both belong to
};

// Packet IDs waiting to be acknowledged; at most 8.
class AckSet {
 public:
  // Adds id when present and fewer than 8 are pending.
  void maybeAdd(std::optional<model::PacketID> id);
  // Up to 4 lowest pending IDs, removed from the set.
  std::vector<model::PacketID> nextToACK();
  std::vector<model::PacketID> sorted() const;
  size_t Len() const { return m.size(); }

 private:
  std::map<model::PacketID, bool> m;
};

struct InFlightPacket {
  Clock::time_point deadline{};  // zero: due at once
  int higherACKs = 0;
  model::Packet packet;
  int retries = 0;

  // One more transmission: next due after 2^retries seconds, at most 60.
  void ScheduleForRetransmission(Clock::time_point now);
  void ACKForHigherPacket() { higherACKs++; }
  Clock::duration backoff() const;
};

// The sender's state and decisions, apart from the worker's waiting, so that
// the retransmission schedule can be driven with any clock.
class ReliableSender {
 public:
  ReliableSender(model::Logger& logger, session::Manager& session, model::HandshakeTracer& tracer)
      : logger_(logger), session_(session), tracer_(tracer) {}

  // False (and a warning) when 6 packets are already in flight. A soft
  // reset opens a new negotiation: packets of older ones are given up.
  bool TryInsertOutgoingPacket(model::Packet packet);
  void OnIncomingPacketSeen(const IncomingPacketSeen& seen);
  // How soon to wake up after an incoming packet, if sooner than planned.
  std::optional<Clock::duration> shouldWakeupAfterACK(Clock::time_point now);
  Clock::time_point nearestDeadlineTo(Clock::time_point now) const;
  std::vector<InFlightPacket*> readyToSend(Clock::time_point now);

  // A timer tick: the packets to transmit now (retransmissions carrying
  // pending ACKs, or one bare ACK) and when to wake up next.
  struct Tick {
    std::vector<model::Packet> send;
    Clock::time_point next;
  };
  Tick blockOnTryingToSend(Clock::time_point now);

  size_t InFlight() const { return inFlight_.size(); }
  // The IDs still to acknowledge for packets of `keyID`.
  const AckSet& PendingACKs(uint8_t keyID = 0) const;

 private:
  size_t pendingACKCount() const;

  model::Logger& logger_;
  session::Manager& session_;
  model::HandshakeTracer& tracer_;
  std::vector<InFlightPacket> inFlight_;
  std::map<uint8_t, AckSet> pendingacks_;  // by key ID
};

// Buffers out-of-order control packets and releases them in ID order.
class ReliableReceiver {
 public:
  ReliableReceiver(model::Logger& logger, session::Manager& session, model::HandshakeTracer& tracer)
      : logger_(logger), session_(session), tracer_(tracer) {}

  // Whether a packet with this ID would be kept: room in the buffer, or the
  // very packet the stream waits for (or an old copy, discarded anyway).
  bool HasRoomFor(model::PacketID id) const;
  // False (and a warning) when the packet does not fit.
  bool MaybeInsertIncoming(model::Packet packet);
  // The packets now deliverable, in order, each once.
  std::vector<model::Packet> NextIncomingSequence();
  size_t Buffered() const { return incomingPackets_.size(); }

 private:
  model::Logger& logger_;
  session::Manager& session_;
  model::HandshakeTracer& tracer_;
  std::vector<model::Packet> incomingPackets_;
  model::PacketID lastConsumed_ = 0;
};

// The reliabletransport layer of one session; the tunnel wiring fills the queues.
struct Service {
  // Receive sides.
  std::shared_ptr<PacketQueue> MuxerToReliable;
  std::shared_ptr<PacketQueue> ControlToReliable;
  // Send sides.
  std::shared_ptr<PacketQueue> DataOrControlToMuxer;
  std::shared_ptr<PacketQueue> ReliableToControl;

  // Starts moveUpWorker and moveDownWorker. The manager and the
  // configuration's logger and tracer must outlive the workers.
  void StartWorkers(const config::Config& cfg, workers::Manager& manager,
                    std::shared_ptr<session::Manager> sessionManager);
};

}  // namespace engine::reliabletransport
