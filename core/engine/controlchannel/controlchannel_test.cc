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
  void SetUp() override {
    s_.session->SetRemoteSessionID(kServer);
    svc_.ReliableToControl = std::make_shared<PacketQueue>(0);
    svc_.TLSRecordToControl = std::make_shared<BytesQueue>(0);
    svc_.ControlToReliable = std::make_shared<PacketQueue>(8);
    svc_.TLSRecordFromControl = std::make_shared<BytesQueue>(8);
    svc_.StartWorkers(*s_.cfg, *s_.workers, s_.session);
  }
  TestSession s_;
  Service svc_;
};

TEST_F(ControlChannelTest, EachWriteBecomesOneControlPacketWithTheNextID) {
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
  ASSERT_TRUE(svc_.ReliableToControl->Send(ControlPacket(model::P_CONTROL_SOFT_RESET_V1, 1, kServer, {}, {}, {7})));
  ASSERT_TRUE(svc_.ReliableToControl->Send(ControlPacket(model::P_CONTROL_V1, 2, kServer)));
  ASSERT_TRUE(svc_.ReliableToControl->Send(ControlPacket(model::P_CONTROL_V1, 3, kServer, {}, {}, {4, 5})));
  auto empty = RecvWithin(*svc_.TLSRecordFromControl);
  auto data = RecvWithin(*svc_.TLSRecordFromControl);
  ASSERT_TRUE(empty && data);
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(*data, (std::vector<uint8_t>{4, 5}));
}

TEST_F(ControlChannelTest, ExhaustedPacketIDsEndTheSession) {
  s_.session->SetPacketIDCountersForTesting(0xFFFFFFFF, 1);
  ASSERT_TRUE(svc_.TLSRecordToControl->Send({1}));
  EXPECT_TRUE(s_.workers->ShouldShutdown().Wait(std::chrono::seconds(5)));
  EXPECT_TRUE(s_.logger->Has("warn", "controlchannel: moveDownWorker: NewPacket: expired key"));
}

}  // namespace
}  // namespace engine::controlchannel
