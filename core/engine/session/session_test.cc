/*
 * Tests the session manager together with its key slots and key sources. The fixture builds a
 * manager from a counting random source, a capturing logger and a recording tracer, so drawn
 * bytes, log lines and state changes can be compared with exact values. The tests then follow a
 * session's life: packet IDs and their exhaustion, the remote session ID and ACKs, the ready and
 * failure queues, tunnel info, and renegotiation. Renegotiation times are checked as offsets from
 * a fixed start, so no test waits for a real timeout.
 */
#include "core/engine/session/session.h"

#include <algorithm>
#include <functional>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "core/engine/bytesx/bytesx.h"
#include "core/engine/model/capture_logger.h"

namespace engine::session {
namespace {

using model::PacketID;

// Each call fills with the call's number (1, 2, ...), so the draws can be
// told apart; the call numbered `failAt` fails.
struct CountingSource {
  int calls = 0;
  // The default 0 never matches, because `calls` is already 1 at the first comparison.
  int failAt = 0;
  Error Fill(std::span<uint8_t> out) {
    ++calls;
    if (calls == failAt) return Error::NewError("no entropy");
    std::fill(out.begin(), out.end(), static_cast<uint8_t>(calls));
    return {};
  }
};

// Keeps the reported states in order, repeats included, so a test can check both the last one and
// their number. The packet hooks do nothing.
class RecordingTracer final : public model::HandshakeTracer {
 public:
  std::chrono::system_clock::time_point TimeNow() override { return {}; }
  void OnStateChange(model::NegotiationState s) override { states.push_back(s); }
  void OnIncomingPacket(const model::Packet&, model::NegotiationState) override {}
  void OnOutgoingPacket(const model::Packet&, model::NegotiationState, int) override {}
  void OnDroppedPacket(model::Direction, model::NegotiationState, const model::Packet&) override {}
  std::vector<model::NegotiationState> states;
};

class ManagerTest : public testing::Test {
 protected:
  void SetUp() override {
    logger_ = std::make_shared<model::CaptureLogger>();
    tracer_ = std::make_shared<RecordingTracer>();
    auto cfg =
        config::NewConfig({config::WithLogger(logger_), config::WithHandshakeTracer(tracer_)});
    ASSERT_TRUE(cfg.Ok());
    // `src` lives until SetUp returns, which covers the draws made by NewManager: call 1 for the
    // session ID and calls 2 to 4 for the key source.
    bytesx::ScopedRandomSource src([this](std::span<uint8_t> out) { return rng_.Fill(out); });
    auto m = NewManager(*cfg);
    ASSERT_TRUE(m.Ok()) << m.Err().Text();
    m_ = *m;
  }

  CountingSource rng_;
  std::shared_ptr<model::CaptureLogger> logger_;
  std::shared_ptr<RecordingTracer> tracer_;
  std::shared_ptr<Manager> m_;
};

// Differs from the local ID, which the fixture makes all ones, so a packet with the two IDs
// swapped would fail the comparisons.
const model::SessionID kRemote{9, 8, 7, 6, 5, 4, 3, 2};

// Pins the order of the random draws through the fill values: 1 is the session ID, 2 and 3 are R1
// and R2, and 4 is PreMaster. Changing the order in NewManager or NewKeySource breaks it.
TEST_F(ManagerTest, ConstructionDrawsSessionIDThenKeySource) {
  EXPECT_EQ(m_->LocalSessionID(), model::SessionID({1, 1, 1, 1, 1, 1, 1, 1}));
  auto key = m_->ActiveKey();
  ASSERT_TRUE(key.Ok());
  auto local = (*key)->Local();
  ASSERT_NE(local, nullptr);
  EXPECT_EQ(local->R1[0], 2);
  EXPECT_EQ(local->R2[0], 3);
  // Index 47 is the last byte of the 48, so the fill reached the end.
  EXPECT_EQ(local->PreMaster[47], 4);
  // Only the local half is there; the slot becomes ready with the remote key.
  EXPECT_FALSE((*key)->Ready());
  EXPECT_EQ(m_->NegotiationState(), model::S_UNDEF);
  EXPECT_EQ(m_->CurrentKeyID(), 0);
}

TEST(NewManagerTest, RandomFailures) {
  auto cfg = config::NewConfig({config::WithLogger(std::make_shared<model::NullLogger>())});
  ASSERT_TRUE(cfg.Ok());
  struct Case {
    int failAt;
    const char* text;
  };
  // 1: session ID (returned as is); 2-4: R1, R2, PreMaster (wrapped).
  for (Case c : {Case{1, "no entropy"}, Case{2, "error generating random bytes: no entropy"},
                 Case{4, "error generating random bytes: no entropy"}}) {
    CountingSource rng{0, c.failAt};
    bytesx::ScopedRandomSource src([&](std::span<uint8_t> out) { return rng.Fill(out); });
    auto m = NewManager(*cfg);
    ASSERT_FALSE(m.Ok());
    EXPECT_EQ(m.Err().Text(), c.text);
    // The error code tells the two sources of failure apart: a failed session ID draw is passed on
    // unwrapped, a failed key source draw is wrapped in ErrRandomBytes.
    EXPECT_EQ(m.Err().Is(ErrRandomBytes), c.failAt > 1);
  }
}

// Mixes draws from both counters to show that they are independent: control packets get 1, 2 and 3
// while the data side runs from 1 to 4 in between.
TEST_F(ManagerTest, PacketIDCounters) {
  auto c1 = m_->NewPacket(model::P_CONTROL_V1, {1});
  auto c2 = m_->NewPacket(model::P_CONTROL_V1, {2});
  ASSERT_TRUE(c1.Ok() && c2.Ok());
  EXPECT_EQ(c1->ID, 1u);
  EXPECT_EQ(c2->ID, 2u);
  EXPECT_EQ(c1->LocalSessionID, m_->LocalSessionID());
  EXPECT_EQ(c1->RemoteSessionID, model::SessionID{});
  EXPECT_EQ(c1->Payload, std::vector<uint8_t>{1});

  // ACK and data opcodes draw from the data counter, shared with
  // LocalDataPacketID.
  EXPECT_EQ(*m_->LocalDataPacketID(), 1u);
  EXPECT_EQ(m_->NewPacket(model::P_ACK_V1, {})->ID, 2u);
  EXPECT_EQ(m_->NewPacket(model::P_DATA_V2, {})->ID, 3u);
  EXPECT_EQ(*m_->LocalDataPacketID(), 4u);
  // Built through NewPacket, a soft reset is an ordinary control packet and takes the next ID, 3.
  // StartKeyNegotiation is what gives it ID 0.
  EXPECT_EQ(m_->NewPacket(model::P_CONTROL_SOFT_RESET_V1, {})->ID, 3u);
}

TEST_F(ManagerTest, CountersNeverWrap) {
  const PacketID max = 0xFFFFFFFF;
  // Both counters start at 0xFFFFFFFE, the last ID that may be handed out. One draw moves each to
  // 0xFFFFFFFF, where every further draw must fail.
  m_->SetPacketIDCountersForTesting(max - 1, max - 1);
  EXPECT_EQ(m_->NewPacket(model::P_CONTROL_V1, {})->ID, max - 1);
  EXPECT_EQ(*m_->LocalDataPacketID(), max - 1);
  for (int i = 0; i < 2; ++i) {  // stays exhausted
    auto c = m_->NewPacket(model::P_CONTROL_V1, {});
    ASSERT_FALSE(c.Ok());
    EXPECT_TRUE(c.Err().Is(ErrExpiredKey));
    EXPECT_EQ(c.Err().Text(), "expired key");
    auto d = m_->LocalDataPacketID();
    ASSERT_FALSE(d.Ok());
    EXPECT_TRUE(d.Err().Is(ErrExpiredKey));
    // The data opcode shares the counter that LocalDataPacketID just found exhausted.
    EXPECT_FALSE(m_->NewPacket(model::P_DATA_V1, {}).Ok());
  }
}

TEST_F(ManagerTest, ConcurrentPacketIDsAreUnique) {
  constexpr int kThreads = 4, kEach = 500;
  // Sized before the threads start, and each thread appends to its own element, so the results
  // need no lock.
  std::vector<std::vector<PacketID>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) got[t].push_back(m_->NewPacket(model::P_CONTROL_V1, {})->ID);
    });
  }
  for (auto& th : threads) th.join();
  std::set<PacketID> all;
  for (auto& g : got) all.insert(g.begin(), g.end());
  // 4 threads with 500 draws make 2000. A set of that size with lowest ID 1 and highest 2000
  // leaves room for neither a duplicate nor a gap.
  ASSERT_EQ(all.size(), size_t{kThreads * kEach});
  EXPECT_EQ(*all.begin(), 1u);
  EXPECT_EQ(*all.rbegin(), PacketID{kThreads * kEach});
}

TEST_F(ManagerTest, RemoteSessionIDAndACKs) {
  EXPECT_TRUE(m_->RemoteSessionID().empty());
  EXPECT_FALSE(m_->IsRemoteSessionIDSet());
  // An ACK has to name the remote session, so it is refused until that ID is set. NewPacket, by
  // contrast, sends zeros.
  auto early = m_->NewACKForPacketIDs({1});
  ASSERT_FALSE(early.Ok());
  EXPECT_TRUE(early.Err().Is(ErrNoRemoteSessionID));
  EXPECT_EQ(early.Err().Text(), "missing remote session ID");

  m_->SetRemoteSessionID(kRemote);
  EXPECT_TRUE(m_->IsRemoteSessionIDSet());
  EXPECT_EQ(m_->RemoteSessionID(), std::vector<uint8_t>(kRemote.begin(), kRemote.end()));

  auto ack = m_->NewACKForPacketIDs({1, 2});
  ASSERT_TRUE(ack.Ok());
  EXPECT_EQ(ack->Opcode, model::P_ACK_V1);
  EXPECT_EQ(ack->ACKs, (std::vector<PacketID>{1, 2}));
  EXPECT_EQ(ack->RemoteSessionID, kRemote);
  EXPECT_EQ(ack->LocalSessionID, m_->LocalSessionID());
  // The ID stays at its default, since ACKs built this way draw from no counter.
  EXPECT_EQ(ack->ID, 0u);
  EXPECT_TRUE(ack->Payload.empty());
  EXPECT_EQ(m_->NewPacket(model::P_CONTROL_V1, {})->RemoteSessionID, kRemote);
}

TEST_F(ManagerTest, HardResetIsTheFourteenByteReset) {
  m_->NewPacket(model::P_CONTROL_V1, {});  // does not touch the reset's ID
  auto wire = m_->NewHardResetPacket().Bytes();
  ASSERT_TRUE(wire.Ok());
  // The first byte is opcode 7 shifted left by three with key ID 0 in the low bits: 7 * 8 = 56 =
  // 0x38. Then come the eight session ID bytes, an ACK count of 0 and a four-byte packet ID of 0,
  // so 1 + 8 + 1 + 4 = 14.
  std::vector<uint8_t> want{0x38, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0};
  EXPECT_EQ(*wire, want);
}

TEST_F(ManagerTest, SecondRemoteSessionIDStops) {
  m_->SetRemoteSessionID(kRemote);
  // Even the same ID is refused. The death test runs the statement in a child process, so the test
  // program itself goes on.
  EXPECT_DEATH(m_->SetRemoteSessionID(kRemote), "SetRemoteSessionID called more than once");
}

TEST_F(ManagerTest, StateChangesLogTraceAndSignalReadyOnce) {
  m_->SetNegotiationState(model::S_PRE_START);
  EXPECT_TRUE(logger_->Has("info", "[@] S_UNDEF -> S_PRE_START"));
  for (auto s : {model::S_START, model::S_SENT_KEY, model::S_GOT_KEY, model::S_ACTIVE}) {
    m_->SetNegotiationState(s);
  }
  // S_ACTIVE alone must not signal; the value comes with the generated keys.
  EXPECT_EQ(m_->Ready().Len(), 0u);
  // Nobody waits yet: the hand-over must not block the manager.
  m_->SetNegotiationState(model::S_GENERATED_KEYS);
  m_->SetNegotiationState(model::S_GENERATED_KEYS);
  EXPECT_EQ(m_->NegotiationState(), model::S_GENERATED_KEYS);
  EXPECT_TRUE(logger_->Has("info", "[@] S_ACTIVE -> S_GENERATED_KEYS"));
  EXPECT_EQ(tracer_->states.back(), model::S_GENERATED_KEYS);
  // One change to S_PRE_START, four in the loop and two to S_GENERATED_KEYS: a repeated state is
  // traced again although it signals nothing new.
  EXPECT_EQ(tracer_->states.size(), 7u);

  auto v = m_->Ready().TryRecv();  // a late receiver still gets it
  ASSERT_TRUE(v.has_value());
  EXPECT_TRUE(*v);
  EXPECT_FALSE(m_->Ready().TryRecv().has_value());  // exactly one
  // The slot is empty again by now, so the queue would accept a value; it stays empty because the
  // manager remembers that it already signalled.
  m_->SetNegotiationState(model::S_GENERATED_KEYS);
  EXPECT_FALSE(m_->Ready().TryRecv().has_value());
}

// Passes whichever side comes first: the receiver either waits for the value or finds it in the
// queue. `got` is read after the join, so the two threads never touch it at once.
TEST_F(ManagerTest, ReadyWakesAWaitingReceiver) {
  std::optional<bool> got;
  std::thread waiter([&] { got = m_->Ready().Recv(); });
  m_->SetNegotiationState(model::S_GENERATED_KEYS);
  waiter.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(*got);
}

TEST_F(ManagerTest, FailureKeepsTheFirstErrorWithoutBlocking) {
  const Error first = Error::NewError("bad auth");
  EXPECT_TRUE(m_->ReportFailure(first));
  // The first error still fills the one slot, so this one is dropped and the call returns at once.
  EXPECT_FALSE(m_->ReportFailure(Error::NewError("second")));
  auto e = m_->Failure().TryRecv();
  ASSERT_TRUE(e.has_value());
  EXPECT_TRUE(e->Is(first));
}

TEST_F(ManagerTest, TunnelInfo) {
  struct Case {
    const char* options;
    int mtu;
    bool ok;
  };
  // An MTU of -1 marks the failing cases, where the field is not compared. Options without a
  // usable "tun-mtu" still succeed and give 0.
  const Case cases[] = {
      {"V4,dev-type tun,tun-mtu 1500,proto UDPv4", 1500, true},
      {"V4,dev-type tun,link-mtu 1549,proto UDPv4", 0, true},
      {"tun-mtu 1400,tun-mtu 1300", 1300, true},
      {"tun-mtu", 0, true},  // one word: ignored
      {"V4,tun-mtu abc", -1, false},
      {"V4,tun-mtu  1500", -1, false},  // the second word is empty
      {"tun-mtu 99999999999999", -1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    // Sets an IP so that the check below can see it cleared, since a successful parse replaces the
    // whole struct.
    m_->UpdateTunnelInfo({"10.8.0.1", "10.8.0.6", 0, "255.255.255.0", 0, false});
    // 7 is an MTU that no case produces, so finding it afterwards proves that a failed parse
    // changed nothing.
    ASSERT_TRUE(m_->InitTunnelInfo("tun-mtu 7").Ok());
    Error err = m_->InitTunnelInfo(c.options);
    EXPECT_EQ(err.Ok(), c.ok) << err.Text();
    auto ti = m_->TunnelInfo();
    if (c.ok) {
      EXPECT_EQ(ti.MTU, c.mtu);
      EXPECT_EQ(ti.IP, "");  // replaced as a whole
    } else {
      EXPECT_EQ(ti.MTU, 7);  // unchanged
    }
  }
  EXPECT_TRUE(logger_->Has("info", "Tunnel MTU: 1500"));
}

TEST_F(ManagerTest, UpdateTunnelInfoKeepsMTU) {
  ASSERT_TRUE(m_->InitTunnelInfo("V4,tun-mtu 1500").Ok());
  // The pushed MTU of 9999 differs from the 1500 parsed before, so copying it by mistake would
  // show.
  model::TunnelInfo pushed{
      "10.8.0.1", "10.8.0.6", 9999, "255.255.255.0", 3, true, {"10.8.0.1", "9.9.9.9"}};
  pushed.IPv6 = "fd7e:8::1000";
  m_->UpdateTunnelInfo(pushed);
  auto ti = m_->TunnelInfo();
  EXPECT_EQ(ti.MTU, 1500);
  EXPECT_EQ(ti.DNS, (std::vector<std::string>{"10.8.0.1", "9.9.9.9"}));
  EXPECT_EQ(ti.GW, "10.8.0.1");
  EXPECT_EQ(ti.IP, "10.8.0.6");
  EXPECT_EQ(ti.NetMask, "255.255.255.0");
  EXPECT_EQ(ti.IPv6, "fd7e:8::1000");
  EXPECT_EQ(ti.PeerID, 3);
  // With a peer ID present, data packets use the P_DATA_V2 opcode.
  EXPECT_EQ(ti.DataOpcode(), model::P_DATA_V2);
  EXPECT_TRUE(logger_->Has("info", "Tunnel IP: 10.8.0.6"));
  EXPECT_TRUE(logger_->Has("info", "Gateway IP: 10.8.0.1"));
  EXPECT_TRUE(logger_->Has("info", "Peer ID: 3"));
}

TEST_F(ManagerTest, RenegotiationTakesTheNextKeyIDAndCountsAfresh) {
  m_->SetRemoteSessionID(kRemote);
  const auto now = runtimex::Clock::now();
  ASSERT_EQ(m_->NewPacket(model::P_CONTROL_V1, {})->ID, 1u);
  // Uses up data ID 1 of key 0, so the end of the test can tell a counter that went on (2) from
  // one that started over (1).
  ASSERT_EQ(*m_->LocalDataPacketID(0), 1u);
  auto first = *m_->ActiveKey();

  // 1 to 7, then 1 again: 0 belongs to the session's first negotiation.
  std::vector<int> ids;
  // Eight rounds are one more than the key IDs 1 to 7, so the last round uses key ID 1 a second
  // time.
  for (int i = 0; i < 8; ++i) {
    const uint8_t next = m_->NextKeyID();
    ids.push_back(next);
    auto reset = m_->StartKeyNegotiation(next, now);
    ASSERT_TRUE(reset.Ok()) << reset.Err().Text();
    EXPECT_EQ(reset->Opcode, model::P_CONTROL_SOFT_RESET_V1);
    EXPECT_EQ(reset->KeyID, next);
    EXPECT_EQ(reset->ID, 0u);  // opens the negotiation's own packet IDs
    EXPECT_EQ(reset->RemoteSessionID, kRemote);
    EXPECT_EQ(m_->CurrentKeyID(), next);
    auto c = m_->NewPacket(model::P_CONTROL_V1, {});
    // The reset took ID 0 of this negotiation, so its first ordinary control packet is 1, whatever
    // the previous one had reached.
    EXPECT_EQ(c->ID, 1u);
    EXPECT_EQ(c->KeyID, next);
    EXPECT_EQ(m_->NewACKForPacketIDs({1})->KeyID, next);
    m_->KeyEstablished(next, now);
  }
  EXPECT_EQ(ids, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 1}));

  // Each key has its own slot with fresh key material, and its own data
  // packet IDs; another key's counter goes on where it was.
  auto slot = *m_->ActiveKey();
  EXPECT_EQ(slot->Index(), 1u);
  // `first` still holds the slot of key ID 0, so both can be compared after the renegotiations.
  EXPECT_NE(slot, first);
  EXPECT_NE(slot->Local()->PreMaster, first->Local()->PreMaster);
  EXPECT_FALSE(slot->Ready());
  EXPECT_EQ(*m_->LocalDataPacketID(1), 1u);
  EXPECT_EQ(*m_->LocalDataPacketID(0), 2u);
  // The overload with a key ID can still acknowledge packets of an older negotiation while key ID
  // 1 is current.
  EXPECT_EQ(m_->NewACKForPacketIDs(0, {3})->KeyID, 0);

  EXPECT_FALSE(m_->StartKeyNegotiation(1, now).Ok());  // the current one
  EXPECT_FALSE(m_->StartKeyNegotiation(0, now).Ok());
  EXPECT_FALSE(m_->StartKeyNegotiation(8, now).Ok());
}

TEST(RenegotiateAtTest, WhenTheClientRenegotiatesByItself) {
  using namespace std::chrono_literals;
  const auto t0 = runtimex::Clock::now();
  struct Case {
    const char* name;
    int renegSec;
    std::function<void(Manager&)> act;
    std::optional<runtimex::Clock::duration> want;  // after t0
  };
  // Each case starts from key 0 established at t0. A negotiation begun at 5s gets the 60s window,
  // so it is due again at 65s; one finished at 6s with "reneg-sec" 30 makes the next due at 36s.
  const Case cases[] = {
      {"server only", 0, [](Manager&) {}, std::nullopt},
      {"reneg-sec after the last key", 30, [](Manager&) {}, 30s},
      {"before the first keys", 30, [](Manager& m) { m.SetNegotiationState(model::S_ACTIVE); },
       std::nullopt},
      {"a stuck negotiation starts again", 0,
       [t0](Manager& m) { ASSERT_TRUE(m.StartKeyNegotiation(1, t0 + 5s).Ok()); }, 65s},
      {"a finished one restarts the clock", 30,
       [t0](Manager& m) {
         ASSERT_TRUE(m.StartKeyNegotiation(1, t0 + 5s).Ok());
         m.KeyEstablished(1, t0 + 6s);
       },
       36s},
      {"data packet IDs near their end", 0,
       [](Manager& m) {
         // The first draw takes 0xFEFFFFFF and must not wake anyone; the second takes
         // kRenegotiateAtPacketID itself and must.
         m.SetPacketIDCountersForTesting(1, kRenegotiateAtPacketID - 1);
         ASSERT_TRUE(m.LocalDataPacketID().Ok());
         ASSERT_EQ(m.RenegotiationWake().TryRecv(), std::nullopt);
         ASSERT_TRUE(m.LocalDataPacketID().Ok());
         ASSERT_EQ(m.RenegotiationWake().TryRecv(), std::optional<bool>(true));
       },
       0s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::OpenVPNOptions o;
    o.RenegSec = c.renegSec;
    auto cfg = config::NewConfig(
        {config::WithOpenVPNOptions(o), config::WithLogger(std::make_shared<model::NullLogger>())});
    auto m = *NewManager(*cfg);
    // StartKeyNegotiation refuses to run without a remote session ID, so the cases that call it
    // depend on this line.
    m->SetRemoteSessionID(kRemote);
    m->SetNegotiationState(model::S_GENERATED_KEYS);
    m->KeyEstablished(0, t0);
    (void)m->RenegotiationWake().TryRecv();
    // The wake that KeyEstablished left in the queue was drained just above; otherwise the packet
    // ID case would find it after its first draw. A failed ASSERT inside `act` leaves the lambda
    // but not this loop.
    c.act(*m);
    auto at = m->RenegotiateAt();
    ASSERT_EQ(at.has_value(), c.want.has_value());
    if (at) EXPECT_EQ(*at - t0, *c.want);
  }
}

TEST_F(ManagerTest, PasswordIsTheAuthTokenOnceThereIsOne) {
  config::OpenVPNOptions o;
  o.Username = "u";
  o.Password = "secret";
  auto cfg = config::NewConfig({config::WithOpenVPNOptions(o), config::WithLogger(logger_)});
  // Builds its own manager because the fixture's one was configured without a password.
  auto m = *NewManager(*cfg);
  EXPECT_EQ(m->Password(), "secret");
  m->SetAuthToken("token-1");
  EXPECT_EQ(m->Password(), "token-1");
}

TEST(DataChannelKeyTest, RemoteKeyOnlyOnce) {
  DataChannelKey slot;
  auto local = std::make_shared<KeySource>();
  slot.AddLocalKey(local);
  // A local key alone is not enough; the slot turns ready when the remote key joins it.
  EXPECT_FALSE(slot.Ready());
  auto r1 = std::make_shared<KeySource>();
  ASSERT_TRUE(slot.AddRemoteKey(r1).Ok());
  EXPECT_TRUE(slot.Ready());
  Error again = slot.AddRemoteKey(std::make_shared<KeySource>());
  EXPECT_TRUE(again.Is(ErrDataChannelKey));
  EXPECT_EQ(again.Text(), "bad data-channel key: cannot overwrite remote key slot");
  // Compares pointers: the refused second call must leave the first remote key in its place.
  EXPECT_EQ(slot.Remote(), r1);
  EXPECT_EQ(slot.Local(), local);
}

TEST(KeySourceTest, BytesArePreMasterThenR1ThenR2) {
  KeySource ks;
  ks.PreMaster.fill(0xAA);
  ks.R1.fill(0x01);
  ks.R2.fill(0x02);
  auto b = ks.Bytes();
  // 48 bytes of PreMaster and 32 each of R1 and R2 make 112. The indexes below sit on both sides
  // of the borders at 48 and 80, so a changed order or length shows.
  ASSERT_EQ(b.size(), 112u);
  EXPECT_EQ(b[0], 0xAA);
  EXPECT_EQ(b[47], 0xAA);
  EXPECT_EQ(b[48], 0x01);
  EXPECT_EQ(b[79], 0x01);
  EXPECT_EQ(b[80], 0x02);
  EXPECT_EQ(b[111], 0x02);

  auto fresh = NewKeySource();
  ASSERT_TRUE(fresh.Ok());
  // Both are 32 random bytes from separate draws, so a chance match is practically impossible;
  // equality would mean one draw was used twice.
  EXPECT_NE((*fresh)->R1, (*fresh)->R2);
}

}  // namespace
}  // namespace engine::session
