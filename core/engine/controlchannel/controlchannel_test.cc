/*
 * Runs the two control channel workers against a test session, with the test playing both
 * neighbours: it feeds packets from the reliable transport and records from TLS, then reads what
 * comes out of the other queues. The base fixture stays before the first keys, where soft resets
 * are ignored; RenegotiationTest moves the session past them, so that resets are answered or
 * started. Workers run on their own threads, so results are awaited with a time limit, and the
 * absence of a result is checked by a short wait.
 */
#include "core/engine/controlchannel/controlchannel.h"

#include <gtest/gtest.h>

#include "core/engine/packetmuxer/testsession_test.h"

namespace engine::controlchannel {
namespace {

using enginetest::ControlPacket;
using enginetest::RecvWithin;
using enginetest::TestSession;

const model::SessionID kServer{3, 1, 4, 1, 5, 9, 2, 6};

class ControlChannelTest : public testing::Test {
 protected:
  // The remote session ID and all five queues must be in place before StartWorkers, which asserts
  // that the queues are set. The output queues have room, so a worker can go on to its next input
  // before the test reads the last result.
  void SetUp() override {
    s_.session->SetRemoteSessionID(kServer);
    svc_.ReliableToControl = std::make_shared<PacketQueue>(0);
    svc_.TLSRecordToControl = std::make_shared<BytesQueue>(0);
    svc_.ControlToReliable = std::make_shared<PacketQueue>(8);
    svc_.TLSRecordFromControl = std::make_shared<BytesQueue>(8);
    svc_.NotifyTLS = std::make_shared<runtimex::Chan<model::Notification>>(1);
    svc_.StartWorkers(*s_.cfg, *s_.workers, s_.session);
  }
  TestSession s_;
  Service svc_;
};

TEST_F(ControlChannelTest, EachWriteBecomesOneControlPacketWithTheNextID) {
  // 3000 bytes are more than a usual datagram carries, which shows that this layer does not split
  // a record.
  const std::vector<uint8_t> big(3000, 0xAB);
  ASSERT_TRUE(svc_.TLSRecordToControl->Send(big));
  ASSERT_TRUE(svc_.TLSRecordToControl->Send({1, 2}));
  auto first = RecvWithin(*svc_.ControlToReliable);
  auto second = RecvWithin(*svc_.ControlToReliable);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->Opcode, model::P_CONTROL_V1);
  EXPECT_EQ(first->Payload, big);
  EXPECT_EQ(first->ID, 1u);
  EXPECT_EQ(second->ID, 2u);
  EXPECT_EQ(second->LocalSessionID, s_.session->LocalSessionID());
  EXPECT_EQ(second->RemoteSessionID, kServer);
  EXPECT_TRUE(second->ACKs.empty());
}

TEST_F(ControlChannelTest, IncomingPayloadsGoUpUnchangedOthersAreIgnored) {
  // No keys exist yet, so this reset is dropped with its payload. Were the 7 passed up, it would
  // arrive first, where the test expects the empty payload of packet 2.
  ASSERT_TRUE(svc_.ReliableToControl->Send(
      ControlPacket(model::P_CONTROL_SOFT_RESET_V1, 1, kServer, {}, {}, {7})));
  ASSERT_TRUE(svc_.ReliableToControl->Send(ControlPacket(model::P_CONTROL_V1, 2, kServer)));
  ASSERT_TRUE(
      svc_.ReliableToControl->Send(ControlPacket(model::P_CONTROL_V1, 3, kServer, {}, {}, {4, 5})));
  auto empty = RecvWithin(*svc_.TLSRecordFromControl);
  auto data = RecvWithin(*svc_.TLSRecordFromControl);
  ASSERT_TRUE(empty && data);
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(*data, (std::vector<uint8_t>{4, 5}));
}

TEST_F(ControlChannelTest, ExhaustedPacketIDsEndTheSession) {
  // The first argument is the control packet counter. At 0xFFFFFFFF no ID is left for the record,
  // so moveDownWorker logs the error and returns, which triggers the shutdown awaited below.
  s_.session->SetPacketIDCountersForTesting(0xFFFFFFFF, 1);
  ASSERT_TRUE(svc_.TLSRecordToControl->Send({1}));
  EXPECT_TRUE(s_.workers->ShouldShutdown().Wait(std::chrono::seconds(5)));
  EXPECT_TRUE(s_.logger->Has("warn", "controlchannel: moveDownWorker: NewPacket: expired key"));
}

// After the first keys: the session is up and may renegotiate.
class RenegotiationTest : public ControlChannelTest {
 protected:
  // The base SetUp has already started the workers, so these changes reach a running session. The
  // current key ID is still 0, which makes 1 the next one.
  void SetUp() override {
    ControlChannelTest::SetUp();
    s_.session->SetNegotiationState(model::S_GENERATED_KEYS);
    s_.session->KeyEstablished(0, runtimex::Clock::now());
  }
  model::Packet ServerPacket(model::Opcode op, uint8_t keyID, model::PacketID id,
                             std::vector<uint8_t> payload = {}) {
    auto p = ControlPacket(op, id, kServer, {}, {}, std::move(payload));
    p.KeyID = keyID;
    return p;
  }
};

TEST_F(RenegotiationTest, TheServersSoftResetIsAnsweredAndStartsTheHandshake) {
  // Key ID 1 follows the current 0, so onSoftReset accepts it. Our answer has packet ID 0 because
  // the new negotiation counts its packets afresh.
  ASSERT_TRUE(svc_.ReliableToControl->Send(ServerPacket(model::P_CONTROL_SOFT_RESET_V1, 1, 0)));
  auto ours = RecvWithin(*svc_.ControlToReliable);
  ASSERT_TRUE(ours);
  EXPECT_EQ(ours->Opcode, model::P_CONTROL_SOFT_RESET_V1);
  EXPECT_EQ(ours->KeyID, 1);
  EXPECT_EQ(ours->ID, 0u);
  auto note = RecvWithin(*svc_.NotifyTLS);
  ASSERT_TRUE(note);
  EXPECT_EQ(note->Flags, model::NotificationReset);
  EXPECT_EQ(s_.session->CurrentKeyID(), 1);

  // The new TLS session's bytes go up; a late record of the old one does not.
  ASSERT_TRUE(svc_.ReliableToControl->Send(ServerPacket(model::P_CONTROL_V1, 0, 9, {0xAA})));
  // Sent after the stale record on the same queue, so a leaked 0xAA would be read before 0xBB and
  // fail the check.
  ASSERT_TRUE(svc_.ReliableToControl->Send(ServerPacket(model::P_CONTROL_V1, 1, 1, {0xBB})));
  auto up = RecvWithin(*svc_.TLSRecordFromControl);
  ASSERT_TRUE(up);
  EXPECT_EQ(*up, std::vector<uint8_t>{0xBB});
  // Our TLS bytes now go out under key 1, counted from 1.
  ASSERT_TRUE(svc_.TLSRecordToControl->Send({1}));
  auto hello = RecvWithin(*svc_.ControlToReliable);
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->KeyID, 1);
  EXPECT_EQ(hello->ID, 1u);
}

TEST_F(RenegotiationTest, SoftResetsThatFitNoNegotiationAreIgnored) {
  struct Case {
    const char* name;
    uint8_t keyID;
    bool beforeFirstKeys;
    const char* warning;
  } cases[] = {
      {"not the next key ID", 3, false,
       "controlchannel: moveUpWorker: soft reset with unexpected key ID 3, ignored"},
      {"before the first keys", 1, true,
       "controlchannel: moveUpWorker: soft reset before the first keys, ignored"},
  };
  // The session is shared by the cases, and S_ACTIVE stays set once applied, so the case before
  // the first keys has to come last. Its key ID 1 would otherwise be accepted, which leaves the
  // state as the only ground for refusal.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.beforeFirstKeys) s_.session->SetNegotiationState(model::S_ACTIVE);
    ASSERT_TRUE(
        svc_.ReliableToControl->Send(ServerPacket(model::P_CONTROL_SOFT_RESET_V1, c.keyID, 0)));
    // Waiting for the warning first makes sure the worker has reached the packet before the checks
    // that nothing was sent.
    EXPECT_TRUE(enginetest::WaitLogged(*s_.logger, "warn", c.warning));
    EXPECT_FALSE(RecvWithin(*svc_.ControlToReliable, std::chrono::milliseconds(50)));
    EXPECT_FALSE(svc_.NotifyTLS->TryRecv());
    EXPECT_EQ(s_.session->CurrentKeyID(), 0);
  }
}

TEST_F(RenegotiationTest, WeRenegotiateWhenTheDataPacketIDsNearTheirEnd) {
  // The second argument is the data packet counter. Taking one ID at the threshold makes a
  // renegotiation due, although moveDownWorker may already be waiting on an earlier deadline.
  s_.session->SetPacketIDCountersForTesting(1, session::kRenegotiateAtPacketID);
  ASSERT_TRUE(s_.session->LocalDataPacketID(0).Ok());
  auto ours = RecvWithin(*svc_.ControlToReliable);
  ASSERT_TRUE(ours);
  EXPECT_EQ(ours->Opcode, model::P_CONTROL_SOFT_RESET_V1);
  EXPECT_EQ(ours->KeyID, 1);
  // The server's answer starts our handshake, with no second reset of ours.
  ASSERT_TRUE(svc_.ReliableToControl->Send(ServerPacket(model::P_CONTROL_SOFT_RESET_V1, 1, 0)));
  // The answer has key ID 1, already current since our own reset, so onSoftReset goes straight to
  // the notification.
  EXPECT_TRUE(RecvWithin(*svc_.NotifyTLS));
  EXPECT_FALSE(RecvWithin(*svc_.ControlToReliable, std::chrono::milliseconds(50)));
}

}  // namespace
}  // namespace engine::controlchannel
