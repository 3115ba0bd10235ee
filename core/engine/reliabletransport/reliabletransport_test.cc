/*
 * Exercises the reliable transport in two ways. The sender tests call ReliableSender directly and
 * hand it made-up time points, so a schedule of minutes runs without waiting; they feed it
 * outgoing packets and seen acknowledgements, then look at what a tick would transmit. The
 * ReliableTest group starts the real workers on the real clock and plays both neighbours through
 * four queues. There, bounded waits catch what should arrive, and short quiet periods show what
 * should not.
 */
#include "core/engine/reliabletransport/reliabletransport.h"

#include <atomic>
#include <map>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/engine/packetmuxer/testsession_test.h"

namespace engine::reliabletransport {
namespace {

using enginetest::ControlPacket;
using enginetest::RecvWithin;
using enginetest::TestSession;
using namespace std::chrono_literals;

const model::SessionID kServer{5, 5, 5, 5, 6, 6, 6, 6};

model::Packet Outgoing(model::PacketID id) {
  auto p = model::NewPacket(model::P_CONTROL_V1, 0, {1, 2, 3});
  p.ID = id;
  return p;
}

// The sender on a clock of our own: no waiting.
class SenderTest : public testing::Test {
 protected:
  // Bare acknowledgements are addressed to the remote session ID; without it a tick logs a warning
  // and the ACKs it took are lost, as SenderWithoutServer shows.
  SenderTest() { s_.session->SetRemoteSessionID(kServer); }
  TestSession s_;
  ReliableSender sender_{*s_.logger, *s_.session, *s_.tracer};
  // Far from the clock's zero, because a zero deadline means due at once and one test also starts
  // almost two seconds before t0_.
  const Clock::time_point t0_ = Clock::time_point{} + std::chrono::hours(1000);
};

TEST_F(SenderTest, UnacknowledgedPacketFollowsTheBackoffSchedule) {
  ASSERT_TRUE(sender_.TryInsertOutgoingPacket(Outgoing(1)));
  std::vector<long> sentAt;
  Clock::time_point now = t0_;
  for (int i = 0; i < 100 && sentAt.size() < 9; ++i) {
    auto tick = sender_.blockOnTryingToSend(now);
    if (!tick.send.empty())
      sentAt.push_back(std::chrono::duration_cast<std::chrono::seconds>(now - t0_).count());
    ASSERT_GT(tick.next, now);
    now = tick.next;
  }
  // Each transmission raises retries before the next deadline is set: 2^1 = 2 s after the first,
  // then 4, 8, 16 and 32, which gives 0, 2, 6, 14, 30, 62. The next step would be 64 s and is
  // capped at 60, hence 122, 182 and 242.
  EXPECT_EQ(sentAt, (std::vector<long>{0, 2, 6, 14, 30, 62, 122, 182, 242}));
  auto out = s_.tracer->Outgoing();
  ASSERT_GE(out.size(), 8u);
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(out[i].retries, static_cast<int>(i + 1));
}

TEST_F(SenderTest, ThreeHigherAcksTriggerAnEarlyRetransmission) {
  for (model::PacketID id = 1; id <= 4; ++id)
    ASSERT_TRUE(sender_.TryInsertOutgoingPacket(Outgoing(id)));
  EXPECT_EQ(sender_.blockOnTryingToSend(t0_).send.size(), 4u);
  const auto later = t0_ + 500ms;
  // All four went out at t0_ and are next due 2 s after it. An empty tick at 500 ms shows that the
  // later send comes from the acknowledgements, not from the timer.
  EXPECT_TRUE(sender_.blockOnTryingToSend(later).send.empty());
  // Each ID leaves the flight and counts as one higher acknowledgement for packet 1, which reaches
  // the threshold of 3 with the last of them. The absent packet ID keeps our own pending ACKs
  // empty, so no bare ACK mixes into the tick.
  for (model::PacketID id : {2, 3, 4}) sender_.OnIncomingPacketSeen({std::nullopt, {id}});
  EXPECT_EQ(sender_.InFlight(), 1u);
  auto tick = sender_.blockOnTryingToSend(later + 1ms);
  ASSERT_EQ(tick.send.size(), 1u);
  EXPECT_EQ(tick.send[0].ID, 1u);
  // Acknowledged: gone for good.
  sender_.OnIncomingPacketSeen({std::nullopt, {1}});
  EXPECT_EQ(sender_.InFlight(), 0u);
  EXPECT_TRUE(sender_.blockOnTryingToSend(t0_ + 1h).send.empty());
}

TEST_F(SenderTest, SeventhPacketInFlightIsDropped) {
  for (model::PacketID id = 1; id <= 6; ++id)
    ASSERT_TRUE(sender_.TryInsertOutgoingPacket(Outgoing(id)));
  EXPECT_FALSE(sender_.TryInsertOutgoingPacket(Outgoing(7)));
  EXPECT_TRUE(s_.logger->Has("warn", "outgoing array full, dropping packet"));
  EXPECT_EQ(sender_.InFlight(), 6u);
}

TEST_F(SenderTest, PendingAcksRideOnPacketsFourAtATimeThenGoBare) {
  for (model::PacketID id : {6, 2, 5, 1, 4, 3}) sender_.OnIncomingPacketSeen({id, {}});
  ASSERT_TRUE(sender_.TryInsertOutgoingPacket(Outgoing(1)));
  auto first = sender_.blockOnTryingToSend(t0_);
  ASSERT_EQ(first.send.size(), 1u);
  EXPECT_EQ(first.send[0].ACKs, (std::vector<model::PacketID>{1, 2, 3, 4}));
  // Packet 1 is not due again until 2 s after t0_, so the two IDs left over have nothing to ride
  // on.
  auto second = sender_.blockOnTryingToSend(t0_ + 1ms);
  ASSERT_EQ(second.send.size(), 1u);
  EXPECT_EQ(second.send[0].Opcode, model::P_ACK_V1);
  EXPECT_EQ(second.send[0].ACKs, (std::vector<model::PacketID>{5, 6}));
  EXPECT_EQ(second.send[0].RemoteSessionID, kServer);
}

TEST_F(SenderTest, AckSetHoldsAtMostEight) {
  AckSet set;
  // Counting down, 10 to 3 fill the eight places, and 2 and 1 are refused: a full set does not
  // evict a higher ID for a lower one.
  for (model::PacketID id = 10; id >= 1; --id) set.maybeAdd(id);
  set.maybeAdd(std::nullopt);
  EXPECT_EQ(set.Len(), 8u);
  EXPECT_EQ(set.sorted(), (std::vector<model::PacketID>{3, 4, 5, 6, 7, 8, 9, 10}));
  set.maybeAdd(3);
  EXPECT_EQ(set.Len(), 8u);
}

TEST_F(SenderTest, WakeupAfterAnIncomingPacket) {
  EXPECT_FALSE(sender_.shouldWakeupAfterACK(t0_));
  sender_.OnIncomingPacketSeen({1, {}});
  EXPECT_EQ(sender_.shouldWakeupAfterACK(t0_), kAckGracePeriod);  // nothing in flight
  ASSERT_TRUE(sender_.TryInsertOutgoingPacket(Outgoing(1)));
  sender_.blockOnTryingToSend(t0_ - 2s + 5ms);  // takes the ACK; next transmission 5 ms after t0
  sender_.OnIncomingPacketSeen({2, {}});
  sender_.OnIncomingPacketSeen({3, {}});
  EXPECT_EQ(sender_.shouldWakeupAfterACK(t0_), Clock::duration(1ns));  // two pending
  sender_.blockOnTryingToSend(t0_);                                    // bare ACK takes both
  sender_.OnIncomingPacketSeen({4, {}});
  // One ACK is pending, and the 5 ms left until packet 1 is due again are shorter than the 20 ms
  // grace period; the nearer time wins, and that packet can carry the ACK.
  EXPECT_EQ(sender_.shouldWakeupAfterACK(t0_), Clock::duration(5ms));
}

// Each negotiation (key ID) counts its packets afresh: acknowledgements
// name packets of their own key ID and ride only on packets of it.
TEST_F(SenderTest, AcknowledgementsStayWithinTheirKeyID) {
  auto ours = Outgoing(1);
  ASSERT_TRUE(sender_.TryInsertOutgoingPacket(ours));
  ASSERT_EQ(sender_.blockOnTryingToSend(t0_).send.size(), 1u);
  // Packet 1 of key 2 is not our packet 1 of key 0.
  sender_.OnIncomingPacketSeen({std::nullopt, {1}, 2});
  EXPECT_EQ(sender_.InFlight(), 1u);
  sender_.OnIncomingPacketSeen({std::nullopt, {1}, 0});
  EXPECT_EQ(sender_.InFlight(), 0u);

  // The server's packet 0 of key 2 and packet 5 of key 0 to acknowledge;
  // our next packet (key 0) carries only the one of its own key.
  sender_.OnIncomingPacketSeen({0, {}, 2});
  sender_.OnIncomingPacketSeen({5, {}, 0});
  ASSERT_TRUE(sender_.TryInsertOutgoingPacket(Outgoing(2)));
  // Packet 2 has not been sent yet, so its zero deadline makes it due at once; the ID pending
  // under key 2 stays in its own set.
  auto tick = sender_.blockOnTryingToSend(t0_ + 1s);
  ASSERT_EQ(tick.send.size(), 1u);
  EXPECT_EQ(tick.send[0].ACKs, std::vector<model::PacketID>{5});
  EXPECT_EQ(sender_.PendingACKs(2).Len(), 1u);
  // Nothing else due: a bare acknowledgement under key 2.
  tick = sender_.blockOnTryingToSend(t0_ + 1s + 1ms);
  ASSERT_EQ(tick.send.size(), 1u);
  EXPECT_EQ(tick.send[0].Opcode, model::P_ACK_V1);
  EXPECT_EQ(tick.send[0].KeyID, 2);
  EXPECT_EQ(tick.send[0].ACKs, std::vector<model::PacketID>{0});
}

TEST_F(SenderTest, ASoftResetGivesUpThePacketsOfOlderNegotiations) {
  for (model::PacketID id = 1; id <= 3; ++id)
    ASSERT_TRUE(sender_.TryInsertOutgoingPacket(Outgoing(id)));
  // The reset keeps ID 0, the number a new stream starts with. Opening key 1 throws out the three
  // packets of key 0, so the tick below sends one packet, not four.
  auto reset = model::NewPacket(model::P_CONTROL_SOFT_RESET_V1, 1, {});
  ASSERT_TRUE(sender_.TryInsertOutgoingPacket(reset));
  EXPECT_EQ(sender_.InFlight(), 1u);
  auto tick = sender_.blockOnTryingToSend(t0_);
  ASSERT_EQ(tick.send.size(), 1u);
  EXPECT_EQ(tick.send[0].Opcode, model::P_CONTROL_SOFT_RESET_V1);
  EXPECT_EQ(tick.send[0].ID, 0u);
}

TEST(SenderWithoutServer, AckBeforeTheRemoteSessionIDIsLoggedAndLost) {
  TestSession s;
  ReliableSender sender(*s.logger, *s.session, *s.tracer);
  sender.OnIncomingPacketSeen({1, {}});
  EXPECT_TRUE(sender.blockOnTryingToSend(Clock::now()).send.empty());
  EXPECT_TRUE(s.logger->Has(
      "warn", "moveDownWorker: tryToSend: cannot create ack: missing remote session ID"));
  // The ID has left the set although no ACK went out, so a later tick has nothing to try again.
  EXPECT_EQ(sender.PendingACKs().Len(), 0u);
}

// Both workers between queues the test plays.
class ReliableTest : public testing::Test {
 protected:
  void SetUp() override {
    s_.session->SetRemoteSessionID(kServer);
    // With no buffer, Send returns only once a worker has taken the packet; with 64 places the
    // output queues let the workers go on while the test is not reading.
    svc_.MuxerToReliable = std::make_shared<PacketQueue>(0);
    svc_.ControlToReliable = std::make_shared<PacketQueue>(0);
    svc_.DataOrControlToMuxer = std::make_shared<PacketQueue>(64);
    svc_.ReliableToControl = std::make_shared<PacketQueue>(64);
    svc_.StartWorkers(*s_.cfg, *s_.workers, s_.session);
  }
  void FromServer(model::PacketID id, model::Opcode op = model::P_CONTROL_V1) {
    ASSERT_TRUE(svc_.MuxerToReliable->Send(ControlPacket(op, id, kServer, {}, {}, {uint8_t(id)})));
  }
  // The IDs delivered upwards: `want` of them (each waited for boundedly),
  // then whatever else shows up in a short while.
  std::vector<model::PacketID> Delivered(size_t want = 0) {
    std::vector<model::PacketID> ids;
    while (ids.size() < want) {
      auto p = RecvWithin(*svc_.ReliableToControl);
      if (!p) break;
      ids.push_back(p->ID);
    }
    while (auto p = RecvWithin(*svc_.ReliableToControl, 100ms)) ids.push_back(p->ID);
    return ids;
  }
  // Every ID acknowledged until `want` were all seen (bounded), plus what
  // follows shortly after.
  std::vector<model::PacketID> Acked(std::vector<model::PacketID> want = {}) {
    std::vector<model::PacketID> ids;
    // Works on a copy and strikes out each match, so repeats count: a wanted {1, 2, 2, 3} is not
    // covered until 2 has been acknowledged twice.
    auto covered = [&] {
      auto rest = ids;
      for (auto w : want) {
        auto it = std::find(rest.begin(), rest.end(), w);
        if (it == rest.end()) return false;
        rest.erase(it);
      }
      return true;
    };
    while (!covered()) {
      auto p = RecvWithin(*svc_.DataOrControlToMuxer);
      if (!p) break;
      ids.insert(ids.end(), p->ACKs.begin(), p->ACKs.end());
    }
    while (auto p = RecvWithin(*svc_.DataOrControlToMuxer, 100ms))
      ids.insert(ids.end(), p->ACKs.begin(), p->ACKs.end());
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  TestSession s_;
  Service svc_;
};

TEST_F(ReliableTest, LonePacketIsDeliveredAndAcknowledgedByABareAck) {
  FromServer(1);
  auto p = RecvWithin(*svc_.ReliableToControl);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Payload, std::vector<uint8_t>{1});
  auto ack = RecvWithin(*svc_.DataOrControlToMuxer);
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->Opcode, model::P_ACK_V1);
  EXPECT_EQ(ack->ACKs, std::vector<model::PacketID>{1});
}

TEST_F(ReliableTest, ReorderedAndDuplicatePacketsAreDeliveredInOrderOnce) {
  FromServer(2);
  FromServer(3);
  EXPECT_TRUE(Delivered().empty());
  FromServer(1);
  EXPECT_EQ(Delivered(3), (std::vector<model::PacketID>{1, 2, 3}));
  FromServer(2);  // a re-sent copy
  EXPECT_TRUE(Delivered().empty());
  // A copy may mean that the first ACK was lost; without a second one the server would go on
  // sending it.
  auto acked = Acked({1, 2, 2, 3});
  EXPECT_EQ(std::count(acked.begin(), acked.end(), 2u), 2) << "the copy is acknowledged again";
}

TEST_F(ReliableTest, ThirteenthOutOfOrderPacketIsDroppedUnacknowledged) {
  // The stream waits for 1, so 2 to 13 fill the 12 buffer places and 14 is the one left out.
  for (model::PacketID id = 2; id <= 14; ++id) FromServer(id);
  // The hand-over returns once the worker took the packet, not handled it.
  for (int i = 0; i < 500 && s_.tracer->Dropped().empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(s_.logger->Has("warn", "dropping packet, buffer full with len 12"));
  ASSERT_EQ(s_.tracer->Dropped().size(), 1u);
  EXPECT_EQ(s_.tracer->Dropped()[0].ID, 14u);
  // Only the first eight are waited for, because at most 8 IDs can be pending: if the down worker
  // has not sent any by then, 10 to 13 are not recorded.
  auto acked = Acked({2, 3, 4, 5, 6, 7, 8, 9});
  EXPECT_EQ(std::count(acked.begin(), acked.end(), 14u), 0) << "the server must send it again";
  // The packet the stream waits for still gets in, and the re-sent 14 too.
  FromServer(1);
  // Packet 1 is accepted despite the full buffer and closes the gap, so the whole run from 1 to 13
  // becomes deliverable.
  auto got = Delivered(13);
  ASSERT_EQ(got.size(), 13u);
  EXPECT_EQ(got.front(), 1u);
  EXPECT_EQ(got.back(), 13u);
  FromServer(14);
  EXPECT_EQ(Delivered(1), std::vector<model::PacketID>{14});
}

TEST_F(ReliableTest, ServerResetsAndAcksAreAcknowledgedButNotDelivered) {
  FromServer(0, model::P_CONTROL_HARD_RESET_SERVER_V2);
  EXPECT_EQ(Acked({0}), std::vector<model::PacketID>{0});
  EXPECT_TRUE(Delivered().empty());
}

// A renegotiation's stream: the server's soft reset opens it (delivered
// once, so the control channel answers it), its packets count from 1 again
// and are delivered in order under their key ID; a stream we know nothing
// of is neither acknowledged nor delivered.
TEST_F(ReliableTest, SoftResetOpensANewStreamUnderItsKeyID) {
  auto fromServer = [&](model::Opcode op, uint8_t keyID, model::PacketID id) {
    auto p = ControlPacket(op, id, kServer, {}, {}, {uint8_t(id)});
    p.KeyID = keyID;
    ASSERT_TRUE(svc_.MuxerToReliable->Send(p));
  };
  fromServer(model::P_CONTROL_V1, 0, 1);
  fromServer(model::P_CONTROL_V1, 0, 2);
  ASSERT_EQ(Delivered(2), (std::vector<model::PacketID>{1, 2}));
  (void)Acked({1, 2});

  fromServer(model::P_CONTROL_V1, 3, 1);  // no negotiation with key 3
  fromServer(model::P_CONTROL_SOFT_RESET_V1, 1, 0);
  fromServer(model::P_CONTROL_SOFT_RESET_V1, 1, 0);  // re-sent
  // Key 0 has already consumed 1 and 2; these count as new because key 1 keeps its own position,
  // and 2 is held until 1 arrives.
  fromServer(model::P_CONTROL_V1, 1, 2);
  fromServer(model::P_CONTROL_V1, 1, 1);
  std::vector<std::pair<int, model::PacketID>> got;
  for (int i = 0; i < 3; ++i) {
    auto p = RecvWithin(*svc_.ReliableToControl);
    ASSERT_TRUE(p);
    got.emplace_back(p->KeyID, p->ID);
    if (i == 0) EXPECT_EQ(p->Opcode, model::P_CONTROL_SOFT_RESET_V1);
  }
  EXPECT_EQ(got, (std::vector<std::pair<int, model::PacketID>>{{1, 0}, {1, 1}, {1, 2}}));
  EXPECT_FALSE(RecvWithin(*svc_.ReliableToControl, 100ms));

  std::map<int, std::vector<model::PacketID>> acked;
  while (auto p = RecvWithin(*svc_.DataOrControlToMuxer, 300ms)) {
    acked[p->KeyID].insert(acked[p->KeyID].end(), p->ACKs.begin(), p->ACKs.end());
  }
  std::sort(acked[1].begin(), acked[1].end());
  // The re-sent reset finds ID 0 still pending, and the set keeps one entry for both, so 0 appears
  // once.
  EXPECT_EQ(acked[1], (std::vector<model::PacketID>{0, 1, 2}));
  EXPECT_EQ(acked.count(3), 0u);
}

TEST_F(ReliableTest, PacketsWithWrongSessionIDsAreDroppedUnacknowledged) {
  model::SessionID stranger{1, 1, 1, 1, 1, 1, 1, 1};
  // In a packet from the server, the local ID is the server's and the remote ID is ours. The first
  // packet has a wrong local ID; the second has the right one but acknowledges packet 9 under a
  // stranger's session. That ACK matters: FromServer's packets carry none and pass with an empty
  // remote ID.
  ASSERT_TRUE(svc_.MuxerToReliable->Send(ControlPacket(model::P_CONTROL_V1, 1, stranger)));
  ASSERT_TRUE(
      svc_.MuxerToReliable->Send(ControlPacket(model::P_CONTROL_V1, 1, kServer, {9}, stranger)));
  EXPECT_TRUE(enginetest::WaitLogged(
      *s_.logger, "warn",
      "reliabletransport: moveUpWorker: packet with invalid LocalSessionID: got "
      "0101010101010101; expected 0505050506060606"));
  EXPECT_TRUE(enginetest::WaitLogged(*s_.logger, "warn",
                                     "reliabletransport: moveUpWorker: packet with invalid "
                                     "RemoteSessionID: got 0101010101010101"));
  EXPECT_TRUE(Delivered().empty());
  EXPECT_TRUE(Acked().empty());
}

TEST_F(ReliableTest, OutgoingPacketIsSentAtOnceAndStopsOnItsAck) {
  auto p = Outgoing(1);
  p.LocalSessionID = s_.session->LocalSessionID();
  ASSERT_TRUE(svc_.ControlToReliable->Send(p));
  auto sent = RecvWithin(*svc_.DataOrControlToMuxer);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->ID, 1u);
  EXPECT_EQ(sent->Payload, p.Payload);
  ASSERT_TRUE(svc_.MuxerToReliable->Send(
      ControlPacket(model::P_ACK_V1, 0, kServer, {1}, s_.session->LocalSessionID())));
  // Nothing of ours is pending any more; the server's ACK needs no ACK.
  EXPECT_FALSE(RecvWithin(*svc_.DataOrControlToMuxer, 300ms));
}

// The down worker's timer must fire even when its inputs never pause.
struct BusyInputCase {
  const char* name;
  bool ourPacket;                   // else: a server packet waiting for its ACK
  std::chrono::microseconds pause;  // between flooding packets
};

class BusyInputTest : public ReliableTest, public testing::WithParamInterface<BusyInputCase> {};

TEST_P(BusyInputTest, TimerStillFires) {
  const BusyInputCase& c = GetParam();
  // Sent before the flood, so its ACK is already waiting for the timer when the stream of packets
  // starts.
  if (!c.ourPacket) FromServer(1);
  // Bare server ACKs acknowledging nothing: handled, never delivered.
  std::atomic<bool> stop{false};
  // A timer started afresh on each arrival would not fire under this load: with 2 ms between
  // packets, the 20 ms grace period would keep being put off.
  std::thread flood([&] {
    // The 3 s outlast the 50 ms head start plus the 2 s wait below, so the input stays busy for as
    // long as the test waits.
    const auto until = Clock::now() + 3s;
    while (!stop && Clock::now() < until) {
      if (!svc_.MuxerToReliable->Send(ControlPacket(model::P_ACK_V1, 0, kServer))) return;
      if (c.pause.count() > 0) std::this_thread::sleep_for(c.pause);
    }
  });
  if (c.ourPacket) {
    std::this_thread::sleep_for(50ms);  // the flood is running
    auto p = Outgoing(1);
    p.LocalSessionID = s_.session->LocalSessionID();
    ASSERT_TRUE(svc_.ControlToReliable->Send(p));
  }
  // Kept here and asserted on only after the join, since leaving the test with the thread still
  // joinable would terminate the process.
  std::optional<model::Packet> sent = RecvWithin(*svc_.DataOrControlToMuxer, 2s);
  stop = true;
  flood.join();
  ASSERT_TRUE(sent) << "nothing went out while the input was busy";
  if (c.ourPacket) {
    EXPECT_EQ(sent->Opcode, model::P_CONTROL_V1);
    EXPECT_EQ(sent->ID, 1u);
  } else {
    EXPECT_EQ(sent->Opcode, model::P_ACK_V1);
    EXPECT_EQ(sent->ACKs, std::vector<model::PacketID>{1});
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BusyInputTest,
    testing::Values(BusyInputCase{"AckWhileServerPacketsKeepComing", false, 2ms},
                    BusyInputCase{"OurPacketUnderNonstopInput", true, 0us}),
    [](const testing::TestParamInfo<BusyInputCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace engine::reliabletransport
