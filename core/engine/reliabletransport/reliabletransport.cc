/*
 * Delivers incoming control packets upwards in order and re-sends ours while they are
 * unacknowledged. The up worker checks each packet from the muxer, reports its ID and ACKs over
 * the incomingSeen queue, and puts it in order in the receiver of its negotiation. The down worker
 * takes those reports and new outgoing packets into its ReliableSender, and a timer decides when
 * packets and ACKs go out. The sender belongs to one worker and the receivers to the other, so
 * neither needs a lock. Key IDs keep overlapping negotiations apart.
 */
#include "core/engine/reliabletransport/reliabletransport.h"

#include <algorithm>
#include <string>

#include "core/engine/bytesx/bytesx.h"
#include "core/engine/runtimex/runtimex.h"

namespace engine::reliabletransport {

namespace {

constexpr const char* kUpName = "reliabletransport: moveUpWorker";
constexpr const char* kDownName = "reliabletransport: moveDownWorker";

}  // namespace

// ---- AckSet ---------------------------------------------------------------------

void AckSet::maybeAdd(std::optional<model::PacketID> id) {
  if (!id || m.size() >= kAckSetCapacity) return;
  m[*id] = true;
}

std::vector<model::PacketID> AckSet::nextToACK() {
  std::vector<model::PacketID> out;
  // IDs leave the set as they are handed out, so an ID is acknowledged once unless its packet is
  // seen again. What exceeds the limit stays for the next call.
  for (auto it = m.begin(); it != m.end() && out.size() < kMaxAcksPerOutgoingPacket;) {
    out.push_back(it->first);
    it = m.erase(it);
  }
  return out;
}

std::vector<model::PacketID> AckSet::sorted() const {
  std::vector<model::PacketID> out;
  for (const auto& [id, _] : m) out.push_back(id);
  return out;
}

// ---- InFlightPacket ---------------------------------------------------------------

Clock::duration InFlightPacket::backoff() const {
  if (retries >= 6) return kMaxBackoff;  // 2^6 s is past the cap already
  // Doubles with every send: after the first the wait is 2 s, after the second 4 s, after the
  // third 8 s, up to the cap.
  return std::min<Clock::duration>(std::chrono::seconds(1LL << retries), kMaxBackoff);
}

void InFlightPacket::ScheduleForRetransmission(Clock::time_point now) {
  retries++;
  deadline = now + backoff();
}

// ---- sender -----------------------------------------------------------------------

bool ReliableSender::TryInsertOutgoingPacket(model::Packet packet) {
  // A soft reset opens a new negotiation. Packets of other key IDs still in flight are given up,
  // which also makes room in the buffer.
  if (packet.Opcode == model::P_CONTROL_SOFT_RESET_V1) {
    std::erase_if(inFlight_,
                  [&](const InFlightPacket& p) { return p.packet.KeyID != packet.KeyID; });
  }
  if (inFlight_.size() >= kReliableSendBufferSize) {
    logger_.Warn("outgoing array full, dropping packet");
    return false;
  }
  // The default time point lies in the past, so the packet is due at the next tick.
  inFlight_.push_back(InFlightPacket{Clock::time_point{}, 0, std::move(packet), 0});
  return true;
}

void ReliableSender::OnIncomingPacketSeen(const IncomingPacketSeen& seen) {
  if (seen.id) pendingacks_[seen.keyID].maybeAdd(seen.id);
  // With 1, 2 and 3 in flight, an ACK for 2 adds a higher ACK to 1, removes 2 and leaves 3 alone.
  // Packets of another key ID are passed over, as IDs are only comparable within one negotiation.
  for (model::PacketID acked : seen.acks) {
    for (auto it = inFlight_.begin(); it != inFlight_.end();) {
      if (it->packet.KeyID != seen.keyID) {
        ++it;
      } else if (it->packet.ID < acked) {
        it->ACKForHigherPacket();
        ++it;
      } else if (it->packet.ID == acked) {
        logger_.Debugf("evicting packet %u", it->packet.ID);
        it = inFlight_.erase(it);
      } else {
        ++it;
      }
    }
  }
  std::stable_sort(
      inFlight_.begin(), inFlight_.end(),
      [](const InFlightPacket& a, const InFlightPacket& b) { return a.packet.ID < b.packet.ID; });
}

const AckSet& ReliableSender::PendingACKs(uint8_t keyID) const {
  // A shared empty set lets a const method return a reference without adding an entry for an
  // unknown key ID.
  static const AckSet kNone;
  auto it = pendingacks_.find(keyID);
  return it == pendingacks_.end() ? kNone : it->second;
}

size_t ReliableSender::pendingACKCount() const {
  size_t n = 0;
  for (const auto& [_, acks] : pendingacks_) n += acks.Len();
  return n;
}

// Says how soon to wake because of pending ACKs. None pending asks for nothing; two or more ask
// for 1 ns, which means at once; a single one may wait up to kAckGracePeriod, so that it can ride
// on a packet that falls due meanwhile.
std::optional<Clock::duration> ReliableSender::shouldWakeupAfterACK(Clock::time_point now) {
  const size_t pending = pendingACKCount();
  if (pending == 0) return std::nullopt;
  if (pending > 1) return std::chrono::nanoseconds(1);
  Clock::duration d = nearestDeadlineTo(now) - now;
  if (d <= kAckGracePeriod) return d;
  logger_.Debugf("next wakeup too late, schedule in %s", "20ms");
  return kAckGracePeriod;
}

Clock::time_point ReliableSender::nearestDeadlineTo(Clock::time_point now) const {
  Clock::time_point nearest = now + kMaxBackoff;
  for (const auto& p : inFlight_) nearest = std::min(nearest, p.deadline);
  // A deadline already reached means "at once".
  if (nearest <= now) return now + std::chrono::nanoseconds(1);
  return nearest;
}

// The pointers go into inFlight_ and hold only until it is next inserted into, erased from or
// sorted; blockOnTryingToSend is done with them before it returns.
std::vector<InFlightPacket*> ReliableSender::readyToSend(Clock::time_point now) {
  std::vector<InFlightPacket*> out;
  for (auto& p : inFlight_) {
    if (p.higherACKs >= kEarlyRetransmitAfterHigherAcks || p.deadline <= now) out.push_back(&p);
  }
  return out;
}

// Does not block, despite its name: it collects what is to be sent and the caller hands it over.
// Packets that are due go first and take ACKs of their key ID along; separate ACK packets are made
// only when nothing is due. The next deadline is read after rescheduling, or packets just sent
// would still look due.
ReliableSender::Tick ReliableSender::blockOnTryingToSend(Clock::time_point now) {
  Tick tick;
  auto ready = readyToSend(now);
  if (!ready.empty()) {
    for (InFlightPacket* p : ready) {
      p->ScheduleForRetransmission(now);
      // Acknowledgements ride only on packets of their own negotiation.
      p->packet.ACKs = pendingacks_[p->packet.KeyID].nextToACK();
      p->packet.Log(logger_, model::DirectionOutgoing);
      tracer_.OnOutgoingPacket(p->packet, session_.NegotiationState(), p->retries);
      tick.send.push_back(p->packet);
    }
  } else {
    for (auto& [keyID, acks] : pendingacks_) {
      if (acks.Len() == 0) continue;
      auto ack = session_.NewACKForPacketIDs(keyID, acks.nextToACK());
      if (!ack.Ok()) {
        logger_.Warnf("moveDownWorker: tryToSend: cannot create ack: %s", ack.Err().Text().c_str());
        continue;
      }
      ack->Log(logger_, model::DirectionOutgoing);
      tick.send.push_back(std::move(*ack));
    }
  }
  tick.next = nearestDeadlineTo(now);
  return tick;
}

// ---- receiver ---------------------------------------------------------------------

bool ReliableReceiver::HasRoomFor(model::PacketID id) const {
  // The next ID in line is accepted even when the buffer is full, or a gap at the front could not
  // close. With lastConsumed_ at 4 and a full buffer, 5 is taken and 7 refused. Older IDs pass
  // too, because NextIncomingSequence discards them.
  return incomingPackets_.size() < kReliableRecvBufferSize || id <= lastConsumed_ + 1;
}

bool ReliableReceiver::MaybeInsertIncoming(model::Packet packet) {
  if (!HasRoomFor(packet.ID)) {
    logger_.Warnf("dropping packet, buffer full with len %zu", incomingPackets_.size());
    tracer_.OnDroppedPacket(model::DirectionIncoming, session_.NegotiationState(), packet);
    logger_.Debugf("Dropping packet: %u", packet.ID);
    return false;
  }
  incomingPackets_.push_back(std::move(packet));
  return true;
}

// Takes the unbroken run that follows lastConsumed_. With lastConsumed_ at 2 and 6, 3, 3, 4
// buffered, it returns 3 and 4, discards the second 3 and keeps 6 until 5 arrives.
std::vector<model::Packet> ReliableReceiver::NextIncomingSequence() {
  std::stable_sort(incomingPackets_.begin(), incomingPackets_.end(),
                   [](const model::Packet& a, const model::Packet& b) { return a.ID < b.ID; });
  std::vector<model::Packet> ready;
  size_t i = 0;
  for (; i < incomingPackets_.size(); ++i) {
    const model::PacketID id = incomingPackets_[i].ID;
    if (id == lastConsumed_ + 1) {
      ready.push_back(std::move(incomingPackets_[i]));
      lastConsumed_++;
    } else if (id > lastConsumed_ + 1) {
      break;
    }
    // else: a duplicate or an old packet, discarded
  }
  incomingPackets_.erase(incomingPackets_.begin(),
                         incomingPackets_.begin() + static_cast<std::ptrdiff_t>(i));
  return ready;
}

// ---- workers ----------------------------------------------------------------------

namespace {

struct WorkersState {
  std::shared_ptr<PacketQueue> controlToReliable;
  std::shared_ptr<PacketQueue> dataOrControlToMuxer;
  std::shared_ptr<runtimex::Chan<IncomingPacketSeen>> incomingSeen;
  model::Logger& logger;
  std::shared_ptr<PacketQueue> muxerToReliable;
  std::shared_ptr<PacketQueue> reliableToControl;
  std::shared_ptr<session::Manager> sessionManager;
  model::HandshakeTracer& tracer;
  workers::Manager& workersManager;

  void moveUpWorker();
  void moveDownWorker();
  bool incomingSanityChecks(const model::Packet& packet);
};

bool WorkersState::incomingSanityChecks(const model::Packet& packet) {
  const std::vector<uint8_t> remote = sessionManager->RemoteSessionID();
  // Until the muxer has stored the server's ID, remote is empty and every packet is refused. The
  // four-iterator form of equal also compares the lengths.
  if (remote.empty() || !std::equal(remote.begin(), remote.end(), packet.LocalSessionID.begin(),
                                    packet.LocalSessionID.end())) {
    logger.Warnf("%s: packet with invalid LocalSessionID: got %s; expected %s", kUpName,
                 bytesx::Hex(packet.LocalSessionID).c_str(), bytesx::Hex(remote).c_str());
    return false;
  }
  // The remote session ID is on the wire only together with ACKs, so without them there is nothing
  // to compare.
  if (!packet.ACKs.empty()) {
    const model::SessionID local = sessionManager->LocalSessionID();
    if (packet.RemoteSessionID != local) {
      logger.Warnf("%s: packet with invalid RemoteSessionID: got %s; expected %s", kUpName,
                   bytesx::Hex(packet.RemoteSessionID).c_str(), bytesx::Hex(local).c_str());
      return false;
    }
  }
  return true;
}

// The receiving side of one negotiation.
struct KeyStream {
  ReliableReceiver receiver;
  bool resetDelivered = false;
};

void WorkersState::moveUpWorker() {
  workers::OnReturn done(workersManager, kUpName);
  logger.Debugf("%s: started", kUpName);
  const runtimex::Signal& shutdown = workersManager.ShouldShutdown();
  std::map<uint8_t, KeyStream> streams;
  std::vector<uint8_t> order;  // key IDs, oldest first
  for (;;) {
    std::optional<model::Packet> packet = muxerToReliable->Recv(&shutdown);
    if (!packet) return;
    tracer.OnIncomingPacket(*packet, sessionManager->NegotiationState());
    // The muxer has already logged the reset it took in S_PRE_START.
    if (packet->Opcode != model::P_CONTROL_HARD_RESET_SERVER_V2)
      packet->Log(logger, model::DirectionIncoming);
    if (!incomingSanityChecks(*packet)) continue;

    // A stream opens with the server's soft reset, or with the packets of
    // the negotiation we run (key 0, or a renegotiation we started).
    const uint8_t keyID = packet->KeyID;
    auto it = streams.find(keyID);
    if (it == streams.end() && (packet->Opcode == model::P_CONTROL_SOFT_RESET_V1 ||
                                keyID == sessionManager->CurrentKeyID())) {
      it = streams.try_emplace(keyID, KeyStream{ReliableReceiver(logger, *sessionManager, tracer)})
               .first;
      order.push_back(keyID);
      // At most two negotiations are followed at a time: with 0 and 1 open, key ID 2 drops 0. The
      // iterator it stays valid, as erasing from a map leaves other iterators alone and the new
      // key is last in order.
      if (order.size() > 2) {
        streams.erase(order.front());
        order.erase(order.begin());
      }
    }
    const bool known = it != streams.end();

    // A packet we cannot keep is not acknowledged, so that the server sends
    // it again; acknowledging it would lose it for good.
    const bool keep = known && (packet->Opcode != model::P_CONTROL_V1 ||
                                it->second.receiver.HasRoomFor(packet->ID));
    IncomingPacketSeen seen;
    // An ACK packet has no ID of its own to acknowledge. The ACKs a packet carries are passed on
    // in any case, even for an unknown key ID.
    if (packet->Opcode != model::P_ACK_V1 && keep) seen.id = packet->ID;
    seen.acks = packet->ACKs;
    seen.keyID = keyID;
    if (!incomingSeen->Send(std::move(seen), &shutdown)) return;
    if (!known) {
      logger.Debugf("%s: packet of a negotiation we do not follow (key ID %d)", kUpName, keyID);
      continue;
    }

    // A repeated reset has been reported for acknowledgement above, which covers a lost first ACK,
    // and goes no further than that.
    if (packet->Opcode == model::P_CONTROL_SOFT_RESET_V1) {
      // The control channel learns of each negotiation's reset once.
      if (it->second.resetDelivered) continue;
      it->second.resetDelivered = true;
      if (!reliableToControl->Send(std::move(*packet), &shutdown)) return;
      continue;
    }
    if (packet->Opcode != model::P_CONTROL_V1) continue;
    ReliableReceiver& receiver = it->second.receiver;
    // Nothing has changed the receiver since HasRoomFor was asked above, so a packet reported for
    // acknowledgement is also stored.
    if (!receiver.MaybeInsertIncoming(std::move(*packet))) continue;
    for (auto& ready : receiver.NextIncomingSequence()) {
      if (!reliableToControl->Send(std::move(ready), &shutdown)) return;
    }
  }
}

void WorkersState::moveDownWorker() {
  workers::OnReturn done(workersManager, kDownName);
  logger.Debugf("%s: started", kDownName);
  const runtimex::Signal& shutdown = workersManager.ShouldShutdown();
  ReliableSender sender(logger, *sessionManager, tracer);
  Clock::time_point wakeAt = Clock::now() + kMaxBackoff;
  // False when the session shuts down during a hand-over.
  auto tick = [&](Clock::time_point now) {
    auto t = sender.blockOnTryingToSend(now);
    wakeAt = t.next;
    for (auto& p : t.send) {
      if (!dataOrControlToMuxer->Send(std::move(p), &shutdown)) return false;
    }
    return true;
  };
  for (;;) {
    std::optional<IncomingPacketSeen> seen;
    std::optional<model::Packet> outgoing;
    int which = runtimex::Select({runtimex::SignalCase(shutdown), incomingSeen->RecvCase(&seen),
                                  controlToReliable->RecvCase(&outgoing)},
                                 wakeAt);
    const Clock::time_point now = Clock::now();
    switch (which) {
      case 0: return;
      case -1:
        if (!tick(now)) return;
        continue;
      case 1:
        if (!seen) return;
        sender.OnIncomingPacketSeen(*seen);
        // Only ever sooner: a steady stream of incoming packets must not
        // keep pushing a pending ACK or retransmission into the future.
        if (auto d = sender.shouldWakeupAfterACK(now)) wakeAt = std::min(wakeAt, now + *d);
        break;
      case 2:
        if (!outgoing) return;
        // A nanosecond is normally over by the check at the end of the loop, so a new packet goes
        // out in the same round. A refused packet leaves the timer as it was.
        if (sender.TryInsertOutgoingPacket(std::move(*outgoing)))
          wakeAt = now + std::chrono::nanoseconds(1);
        break;
    }
    // Select prefers a ready input over a passed deadline, so a busy input
    // would otherwise starve the timer.
    const Clock::time_point after = Clock::now();
    if (after >= wakeAt && !tick(after)) return;
  }
}

}  // namespace

void Service::StartWorkers(const config::Config& cfg, workers::Manager& manager,
                           std::shared_ptr<session::Manager> sessionManager) {
  runtimex::Assert(MuxerToReliable && ControlToReliable, "signal is nil");
  runtimex::Assert(DataOrControlToMuxer && ReliableToControl, "signal is nil");
  // Both workers share this object, and with it the incomingSeen queue made here, until the last
  // of them is done.
  auto ws = std::shared_ptr<WorkersState>(new WorkersState{
      ControlToReliable, DataOrControlToMuxer,
      std::make_shared<runtimex::Chan<IncomingPacketSeen>>(kIncomingSeenCapacity), cfg.Logger(),
      MuxerToReliable, ReliableToControl, std::move(sessionManager), cfg.Tracer(), manager});
  manager.StartWorker([ws] { ws->moveUpWorker(); });
  manager.StartWorker([ws] { ws->moveDownWorker(); });
}

}  // namespace engine::reliabletransport
