/*
 * Runs the real muxer workers between queues whose far ends the test holds, and checks what comes
 * out on each side, the session state, the log and the tracer. The workers run on their own
 * threads, so a test first waits for a packet, notification or log line that follows the step in
 * question, and only then looks at shared state. The last test repeats the exchange with tls-crypt
 * and plays the server with a wrapper of its own.
 */
#include "core/engine/packetmuxer/packetmuxer.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "core/engine/controlwrap/controlwrap.h"
#include "core/engine/packetmuxer/testsession_test.h"

namespace engine::packetmuxer {
namespace {

using enginetest::ControlPacket;
using enginetest::RecvWithin;
using enginetest::TestSession;
using enginetest::Wire;
using namespace std::chrono_literals;

const model::SessionID kServer{9, 9, 9, 9, 1, 2, 3, 4};

// The muxer between queues that the test plays both neighbours on.
class MuxerTest : public testing::Test {
 protected:
  // The output queues to the network, the reliable side and the data channel hold 16 entries, so a
  // worker can go on before the test has read them. HardReset holds one, so the signal can be sent
  // without waiting for the worker. The interval is short to make re-sends quick to observe.
  void Start(std::chrono::milliseconds interval = 30ms) {
    svc_.HardReset = std::make_shared<SignalQueue>(1);
    svc_.DataOrControlToMuxer = std::make_shared<PacketQueue>(0);
    svc_.NetworkToMuxer = std::make_shared<BytesQueue>(0);
    svc_.NotifyTLS = std::make_shared<NotificationQueue>(1);
    svc_.MuxerToReliable = std::make_shared<PacketQueue>(16);
    svc_.MuxerToData = std::make_shared<PacketQueue>(16);
    svc_.MuxerToNetwork = std::make_shared<BytesQueue>(16);
    svc_.hardResetInterval = interval;
    svc_.StartWorkers(*s_.cfg, *s_.workers, s_.session);
  }
  void FromNetwork(std::vector<uint8_t> raw) {
    ASSERT_TRUE(svc_.NetworkToMuxer->Send(std::move(raw)));
  }
  // Sends a raw datagram, then a harmless control packet: once that reaches
  // the reliable side, the first one has been handled.
  void FromNetworkAndSync(std::vector<uint8_t> raw) {
    FromNetwork(std::move(raw));
    // One worker takes datagrams in order, so packet 77 can only arrive after the first was dealt
    // with. The first must not itself reach the reliable side, or the ID check fails.
    FromNetwork(Wire(ControlPacket(model::P_CONTROL_V1, 77, kServer)));
    auto p = RecvWithin(*svc_.MuxerToReliable);
    ASSERT_TRUE(p);
    ASSERT_EQ(p->ID, 77u);
  }

  TestSession s_;
  Service svc_;
};

TEST_F(MuxerTest, HardResetIsResentIdenticallyUntilTheServerAnswers) {
  Start();
  svc_.HardReset->Send(true);
  std::vector<std::vector<uint8_t>> sent;
  for (int i = 0; i < 3; ++i) {
    auto raw = RecvWithin(*svc_.MuxerToNetwork);
    ASSERT_TRUE(raw);
    sent.push_back(*raw);
  }
  EXPECT_EQ(sent[0], sent[1]);
  EXPECT_EQ(sent[1], sent[2]);
  // 1 byte of opcode and key ID, 8 of session ID, 1 of ACK count and 4 of packet ID make 14. The
  // first byte, 0x38, is opcode 7 shifted left by 3, with key ID 0.
  ASSERT_EQ(sent[0].size(), 14u);
  EXPECT_EQ(sent[0][0], 0x38);
  EXPECT_EQ(s_.session->NegotiationState(), model::S_PRE_START);
  auto out = s_.tracer->Outgoing();
  ASSERT_GE(out.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(out[static_cast<size_t>(i)].retries, i + 1);

  // The server's hard reset ends the exchange.
  FromNetwork(Wire(ControlPacket(model::P_CONTROL_HARD_RESET_SERVER_V2, 0, kServer, {0},
                                 s_.session->LocalSessionID())));
  // The muxer sends this last in the handshake, so the state, the remote session ID and the
  // forwarded packet can be checked without a race.
  auto note = RecvWithin(*svc_.NotifyTLS);
  ASSERT_TRUE(note);
  EXPECT_EQ(note->Flags, model::NotificationReset);
  EXPECT_EQ(s_.session->NegotiationState(), model::S_START);
  EXPECT_EQ(s_.session->RemoteSessionID(), std::vector<uint8_t>(kServer.begin(), kServer.end()));
  auto forwarded = RecvWithin(*svc_.MuxerToReliable);
  ASSERT_TRUE(forwarded);
  EXPECT_EQ(forwarded->Opcode, model::P_CONTROL_HARD_RESET_SERVER_V2);

  // No further client hard resets (drain what raced with the answer).
  while (svc_.MuxerToNetwork->TryRecv()) {
  }
  // 150 ms is five re-send intervals of 30 ms.
  EXPECT_FALSE(RecvWithin(*svc_.MuxerToNetwork, 150ms));
}

TEST_F(MuxerTest, HardResetIsResentWhileStrayDatagramsKeepComing) {
  Start();
  svc_.HardReset->Send(true);
  ASSERT_TRUE(RecvWithin(*svc_.MuxerToNetwork));
  std::atomic<bool> stop{false};
  std::thread flood([&] {
    // Longer than the 2 s wait below, so the flood outlasts it, yet bounded if stop is not set.
    const auto until = runtimex::Clock::now() + 3s;
    while (!stop && runtimex::Clock::now() < until) {
      if (!svc_.NetworkToMuxer->Send({0xFF})) return;  // unparseable, dropped
    }
  });
  auto again = RecvWithin(*svc_.MuxerToNetwork, 2s);
  // Stopped and joined before the assertion: a fatal failure returns from the test, and destroying
  // a joinable thread ends the program.
  stop = true;
  flood.join();
  ASSERT_TRUE(again) << "the hard reset was not re-sent while the network was busy";
  EXPECT_EQ((*again)[0], 0x38);
}

// No hard reset was requested, so the state is not S_PRE_START and the packet takes the plain
// control route: forwarded, with no session change and no TLS notification.
TEST_F(MuxerTest, ServerHardResetBeforeOursGoesToTheReliableTransport) {
  Start();
  FromNetwork(Wire(ControlPacket(model::P_CONTROL_HARD_RESET_SERVER_V2, 0, kServer)));
  auto p = RecvWithin(*svc_.MuxerToReliable);
  ASSERT_TRUE(p);
  EXPECT_EQ(s_.session->NegotiationState(), model::S_UNDEF);
  EXPECT_FALSE(s_.session->IsRemoteSessionIDSet());
  EXPECT_FALSE(svc_.NotifyTLS->TryRecv());
}

TEST_F(MuxerTest, DatagramsThatCannotBeHandledAreDroppedAndTheSessionGoesOn) {
  Start();
  // Opcode 0 parses but matches no route before the keys exist. 0x38 alone fails in ParsePacket.
  // 0x20 is opcode 4, a control packet cut short; its null warning means the text is not compared.
  struct Case {
    const char* name;
    std::vector<uint8_t> raw;
    const char* warning;
  } cases[] = {
      {"data v1 before keys",
       {6 << 3, 1, 2, 3},
       "packetmuxer: moveUpWorker: cannot handle data yet"},
      {"data v2 before keys",
       {9 << 3, 0, 0, 1, 2},
       "packetmuxer: moveUpWorker: cannot handle data yet"},
      {"opcode 0", {0, 1, 2, 3}, "malformed input"},
      {"one byte", {0x38}, "packetmuxer: moveUpWorker: ParsePacket: openvpn: packet too short"},
      {"truncated control", {0x20, 1, 2, 3}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FromNetworkAndSync(c.raw);
    if (c.warning) EXPECT_TRUE(s_.logger->Has("warn", c.warning));
  }
  EXPECT_FALSE(svc_.MuxerToData->TryRecv());
  EXPECT_FALSE(s_.workers->ShouldShutdown().Fired());
}

TEST_F(MuxerTest, AfterKeysDataAndUnknownOpcodesGoToTheDataChannel) {
  Start();
  s_.session->SetNegotiationState(model::S_GENERATED_KEYS);
  // The opcode byte and the three peer ID bytes 0, 0, 7 are header, which leaves 0xAA as the
  // payload.
  FromNetwork({9 << 3, 0, 0, 7, 0xAA});
  FromNetwork({0, 1, 2});
  auto v2 = RecvWithin(*svc_.MuxerToData);
  ASSERT_TRUE(v2);
  EXPECT_EQ(v2->Opcode, model::P_DATA_V2);
  EXPECT_EQ(v2->Payload, std::vector<uint8_t>{0xAA});
  auto unknown = RecvWithin(*svc_.MuxerToData);
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->Opcode, 0);
  // Acknowledgements still go to the reliable transport.
  FromNetwork(Wire(ControlPacket(model::P_ACK_V1, 0, kServer, {1}, s_.session->LocalSessionID())));
  auto ack = RecvWithin(*svc_.MuxerToReliable);
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->Opcode, model::P_ACK_V1);
}

TEST_F(MuxerTest, DownWorkerSerialisesAndSkipsWhatCannotBeSerialised) {
  Start();
  auto tooMany = ControlPacket(model::P_ACK_V1, 0, s_.session->LocalSessionID());
  // The ACK count is one byte on the wire, so 256 entries do not fit.
  tooMany.ACKs.assign(256, 1);
  ASSERT_TRUE(svc_.DataOrControlToMuxer->Send(tooMany));
  auto good =
      ControlPacket(model::P_CONTROL_V1, 3, s_.session->LocalSessionID(), {}, {}, {1, 2, 3});
  ASSERT_TRUE(svc_.DataOrControlToMuxer->Send(good));
  auto raw = RecvWithin(*svc_.MuxerToNetwork);
  ASSERT_TRUE(raw);
  EXPECT_EQ(*raw, Wire(good));
  // The worker handles its queue in order, so the warning for the first packet is logged by the
  // time the second arrives.
  EXPECT_TRUE(s_.logger->Has("warn",
                             "packetmuxer: moveDownWorker: cannot serialize packet: cannot marshal "
                             "packet: too many ACKs"));
}

TEST_F(MuxerTest, ShutdownEndsBothWorkers) {
  Start();
  s_.workers->StartShutdown();
  s_.workers->WaitWorkersShutdown();
  EXPECT_TRUE(s_.logger->Has("debug", "packetmuxer: moveUpWorker: worker done"));
  EXPECT_TRUE(s_.logger->Has("debug", "packetmuxer: moveDownWorker: worker done"));
}

// With tls-crypt every control and acknowledgement packet travels wrapped
// both ways; what does not authenticate is dropped with a warning, and data
// packets pass as they are.
TEST(WrappedMuxerTest, ControlPacketsTravelWrapped) {
  const std::vector<uint8_t> key(256, 0x5A);
  config::OpenVPNOptions o;
  o.TLSCryptKey = key;
  TestSession s(o);
  Service svc;
  svc.HardReset = std::make_shared<SignalQueue>(1);
  svc.DataOrControlToMuxer = std::make_shared<PacketQueue>(0);
  svc.NetworkToMuxer = std::make_shared<BytesQueue>(0);
  svc.NotifyTLS = std::make_shared<NotificationQueue>(1);
  svc.MuxerToReliable = std::make_shared<PacketQueue>(16);
  svc.MuxerToData = std::make_shared<PacketQueue>(16);
  svc.MuxerToNetwork = std::make_shared<BytesQueue>(16);
  // Keeps re-sends out of the test, so each packet on MuxerToNetwork is one it asked for.
  svc.hardResetInterval = std::chrono::hours(1);
  svc.StartWorkers(*s.cfg, *s.workers, s.session);
  auto server = controlwrap::NewTLSCrypt(key, /*server=*/true).Value();

  svc.HardReset->Send(true);
  auto reset = RecvWithin(*svc.MuxerToNetwork);
  ASSERT_TRUE(reset);
  // The plain 14 bytes plus an 8-byte replay packet ID and a 32-byte tag: 54.
  ASSERT_EQ(reset->size(), 14u + 8 + 32);
  auto plain = server->Unwrap(*reset);
  ASSERT_TRUE(plain.Ok()) << plain.Err().Text();
  EXPECT_EQ(*plain, Wire(s.session->NewHardResetPacket()));

  // A plain (unwrapped) server reset, or one under another key, is not
  // authentic: dropped.
  const auto answer = Wire(ControlPacket(model::P_CONTROL_HARD_RESET_SERVER_V2, 0, kServer, {0},
                                         s.session->LocalSessionID()));
  // The plain answer is 26 bytes, less than the 49 that opcode, session ID, packet ID and tag take
  // in a wrapped packet, hence too short.
  ASSERT_TRUE(svc.NetworkToMuxer->Send(answer));
  // A dropped packet leaves nothing on a queue, so the log line is what to wait for.
  EXPECT_TRUE(enginetest::WaitLogged(
      *s.logger, "warn", "packetmuxer: moveUpWorker: tls-crypt: control packet too short"));
  auto stranger = controlwrap::NewTLSCrypt(std::vector<uint8_t>(256, 1), true).Value();
  ASSERT_TRUE(svc.NetworkToMuxer->Send(stranger->Wrap(answer).Value()));
  EXPECT_TRUE(enginetest::WaitLogged(
      *s.logger, "warn",
      "packetmuxer: moveUpWorker: tls-crypt: control packet authentication failed"));
  EXPECT_EQ(s.session->NegotiationState(), model::S_PRE_START);
  // The wrapped one ends the reset exchange.
  ASSERT_TRUE(svc.NetworkToMuxer->Send(server->Wrap(answer).Value()));
  ASSERT_TRUE(RecvWithin(*svc.NotifyTLS));
  EXPECT_EQ(s.session->NegotiationState(), model::S_START);

  // Down: control wrapped, data as it is.
  auto hello =
      ControlPacket(model::P_CONTROL_V1, 1, s.session->LocalSessionID(), {}, kServer, {1, 2, 3});
  ASSERT_TRUE(svc.DataOrControlToMuxer->Send(hello));
  auto out = RecvWithin(*svc.MuxerToNetwork);
  ASSERT_TRUE(out);
  EXPECT_EQ(server->Unwrap(*out).Value(), Wire(hello));
  auto data = model::NewPacket(model::P_DATA_V2, 0, {0x48, 0, 0, 5, 1, 2, 3, 4});
  ASSERT_TRUE(svc.DataOrControlToMuxer->Send(data));
  // A data packet serialises to its payload, header bytes included, so equality shows that nothing
  // was wrapped.
  EXPECT_EQ(RecvWithin(*svc.MuxerToNetwork), std::optional<std::vector<uint8_t>>(data.Payload));
}

}  // namespace
}  // namespace engine::packetmuxer
