#include "core/engine/datachannel/datachannel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "core/engine/datachannel/compressors_test.h"
#include "core/engine/datachannel/messages.h"
#include "core/engine/model/capture_logger.h"

namespace engine::datachannel {
namespace {

using namespace std::chrono_literals;

const model::SessionID kRemoteSID = {0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8};

config::OpenVPNOptions Options(std::string cipher, std::string auth,
                               std::string compress = "empty") {
  config::OpenVPNOptions o;
  o.Cipher = std::move(cipher);
  o.Auth = std::move(auth);
  o.Compress = std::move(compress);
  o.Proto = "udp";
  return o;
}

// A session that has been through the handshake up to the push reply: the
// server's session ID and key source are known.
struct Session {
  std::shared_ptr<model::CaptureLogger> log = std::make_shared<model::CaptureLogger>();
  std::optional<config::Config> cfg;
  std::shared_ptr<session::Manager> sm;
  std::shared_ptr<session::DataChannelKey> slot;
  std::shared_ptr<session::KeySource> server;

  explicit Session(const config::OpenVPNOptions& o, bool peerID = false) {
    auto c = config::NewConfig({config::WithOpenVPNOptions(o), config::WithLogger(log)});
    EXPECT_TRUE(c.Ok());
    cfg.emplace(*c);
    auto m = session::NewManager(*cfg);
    EXPECT_TRUE(m.Ok());
    sm = *m;
    sm->SetRemoteSessionID(kRemoteSID);
    model::TunnelInfo ti;
    ti.IP = "10.8.0.6";
    ti.HasPeerID = peerID;
    ti.PeerID = peerID ? 5 : 0;
    sm->UpdateTunnelInfo(ti);
    slot = *sm->ActiveKey();
    server = std::make_shared<session::KeySource>();
    for (size_t i = 0; i < 32; ++i) {
      server->R1[i] = static_cast<uint8_t>(i * 3);
      server->R2[i] = static_cast<uint8_t>(i * 7 + 1);
    }
  }
  void AddServerKey() { EXPECT_TRUE(slot->AddRemoteKey(server).Ok()); }

  // The server's view of the keys: our local half is its remote half.
  std::unique_ptr<Codec> ServerCodec(const config::OpenVPNOptions& o) {
    return ServerCodec(o, slot, server);
  }
  std::unique_ptr<Codec> ServerCodec(const config::OpenVPNOptions& o,
                                     const std::shared_ptr<session::DataChannelKey>& slot,
                                     const std::shared_ptr<session::KeySource>& server) {
    auto l = slot->Local();
    model::SessionID lsid = sm->LocalSessionID();
    KeyBlock kb = deriveKeyBlock({l->PreMaster, l->R1, l->R2},
                                 {server->PreMaster, server->R1, server->R2}, lsid, kRemoteSID);
    KeyBlock m{kb.cipherKeyRemote, kb.hmacKeyRemote, kb.cipherKeyLocal, kb.hmacKeyLocal};
    auto c = std::make_unique<Codec>(*newDataCipherFromCipherSuite(o.Cipher), *hashFromAuth(o.Auth),
                                     compressionFromOption(o.Compress));
    EXPECT_FALSE(c->setKeys(m));
    return c;
  }
};

Bytes Ip(size_t n, uint8_t seed = 1) {
  Bytes b(n);
  b[0] = 0x45;
  for (size_t i = 1; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i);
  return b;
}

model::Packet Received(const Bytes& wire, const WireHeader& h) {
  model::Packet p =
      model::NewPacket(h.opcode, h.keyID, Bytes(wire.begin() + (h.peerID ? 4 : 1), wire.end()));
  return p;
}

TEST(DataChannelTest, OptionsChecks) {
  struct Case {
    config::OpenVPNOptions o;
    std::string wantErr;
  } cases[] = {
      {Options("AES-192-GCM", "SHA1"), "unsupported cipher"},
      {Options("AES-256-CBC", "MD5"), "improperly initialized: no such mac: MD5"},
  };
  for (const auto& c : cases) {
    Session s(Options("AES-256-GCM", "SHA1"));
    auto dc = NewDataChannelFromOptions(*s.log, c.o, s.sm);
    ASSERT_FALSE(dc.Ok()) << c.wantErr;
    EXPECT_EQ(dc.Err().Text(), c.wantErr);
  }
  Session s(Options("AES-192-CBC", "SHA256"));
  ASSERT_TRUE(NewDataChannelFromOptions(*s.log, Options("AES-192-CBC", "SHA256"), s.sm).Ok());
  EXPECT_TRUE(s.log->Has("info", "Cipher: AES-192-CBC"));
  EXPECT_TRUE(s.log->Has("info", "Auth:   SHA256"));

  // Without "cipher" and "auth": SHA1, and the cipher comes from the push
  // reply; with none there, the keys cannot be set up.
  Session bare(Options("", ""));
  auto dc = NewDataChannelFromOptions(*bare.log, Options("", ""), bare.sm);
  ASSERT_TRUE(dc.Ok()) << dc.Err().Text();
  EXPECT_TRUE(bare.log->Has("info", "Auth:   SHA1"));
  bare.AddServerKey();
  EXPECT_EQ((*dc)->setupKeys(bare.slot).Text(), "need a configured cipher option");
}

TEST(DataChannelTest, KeysFromTheSessionAndPacketsBothWays) {
  struct Case {
    config::OpenVPNOptions o;
    bool peerID;
  } cases[] = {
      {Options("AES-256-GCM", "SHA1"), false},
      {Options("AES-128-GCM", "SHA256", "stub"), true},
      {Options("AES-256-CBC", "SHA1", "lzo-no"), false},
      {Options("AES-128-CBC", "sha256"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.o.Cipher + " " + c.o.Compress);
    Session s(c.o, c.peerID);
    auto dc = *NewDataChannelFromOptions(*s.log, c.o, s.sm);
    Error notReady = dc->setupKeys(s.slot);
    EXPECT_EQ(notReady.Text(), "bad key: key not ready");
    s.AddServerKey();
    ASSERT_FALSE(dc->setupKeys(s.slot));
    auto server = s.ServerCodec(c.o);

    WireHeader h{c.peerID ? kOpcodeDataV2 : kOpcodeDataV1, 0,
                 c.peerID ? std::optional<uint32_t>(5) : std::nullopt};
    // Client to server: packet IDs come from the session, starting at 1.
    for (int i = 0; i < 2; ++i) {
      Bytes ip = Ip(60, static_cast<uint8_t>(i));
      auto p = dc->writePacket(ip);
      ASSERT_TRUE(p.Ok()) << p.Err().Text();
      EXPECT_EQ(p->Opcode, h.opcode);
      EXPECT_EQ(p->Payload[0], c.peerID ? 0x48 : 0x30);
      if (c.peerID) EXPECT_EQ(p->PeerID, (model::PeerID{0, 0, 5}));
      auto got = server->readPacket(h, std::span(p->Payload).subspan(c.peerID ? 4 : 1));
      ASSERT_TRUE(got.Ok()) << got.Err().Text();
      EXPECT_TRUE(std::equal(ip.begin(), ip.end(), got->begin()));
    }
    // The server tells our keepalive ping from an IP packet by its exact 16
    // bytes: it arrives without padding, in GCM too.
    auto ping = dc->writePacket(kPingPayload);
    ASSERT_TRUE(ping.Ok()) << ping.Err().Text();
    auto pong = server->readPacket(h, std::span(ping->Payload).subspan(c.peerID ? 4 : 1));
    ASSERT_TRUE(pong.Ok()) << pong.Err().Text();
    EXPECT_EQ(*pong, Bytes(kPingPayload.begin(), kPingPayload.end()));
    // Server to client.
    Bytes ip = Ip(80, 9);
    auto wire = server->writePacket(h, ip, [] { return Result<uint32_t>(uint32_t{1}); });
    ASSERT_TRUE(wire.Ok());
    auto got = dc->readPacket(Received(*wire, h));
    ASSERT_TRUE(got.Ok()) << got.Err().Text();
    EXPECT_TRUE(std::equal(ip.begin(), ip.end(), got->begin()));

    // Not a data packet.
    model::Packet ctl = model::NewPacket(model::P_CONTROL_V1, 0, Bytes(40, 1));
    auto bad = dc->readPacket(ctl);
    ASSERT_FALSE(bad.Ok());
    EXPECT_TRUE(bad.Err().Is(ErrCannotDecrypt));
  }
}

// The cipher and framing negotiated in the push reply win over the file's;
// what the server compresses is decompressed and counted, and a packet that
// would decompress past the tunnel's MTU is dropped and counted.
TEST(DataChannelTest, NegotiatedCipherAndServerCompression) {
  struct Case {
    const char* cipher;
    const char* compress;
    uint8_t framing;  // of the server's compressed packets; 0: it sends none
  } cases[] = {
      {"CHACHA20-POLY1305", "lz4-v2", 0},
      // A CBC server strips nothing from what it sends (ours pads AEAD
      // plaintexts, a real server does not), so its payloads arrive exact.
      {"AES-256-CBC", "lz4-v2", kFramingV2},
      {"AES-128-CBC", "lzo", kFramingLZO},
      {"AES-128-CBC", "lz4", kFramingLZ4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.cipher) + " " + c.compress);
    auto file = Options("", "", "empty");
    Session s(file);
    model::TunnelInfo ti = s.sm->TunnelInfo();
    ti.Cipher = c.cipher;
    ti.Compress = c.compress;
    s.sm->UpdateTunnelInfo(ti);
    s.AddServerKey();
    auto dc = *NewDataChannelFromOptions(*s.log, file, s.sm);
    ASSERT_FALSE(dc->setupKeys(s.slot));
    EXPECT_TRUE(s.log->Has("info", std::string("data channel: cipher ") + c.cipher +
                                       ", compression framing " + c.compress));
    WireHeader h;
    uint32_t id = 1;
    auto next = [&id] { return Result<uint32_t>(id++); };

    // Ours, framed the negotiated way.
    auto server = s.ServerCodec(Options(c.cipher, "SHA1", c.compress));
    Bytes ip = Ip(120);
    auto p = dc->writePacket(ip);
    ASSERT_TRUE(p.Ok()) << p.Err().Text();
    auto got = server->readPacket(h, std::span(p->Payload).subspan(1));
    ASSERT_TRUE(got.Ok()) << got.Err().Text();
    EXPECT_TRUE(std::equal(ip.begin(), ip.end(), got->begin()));
    if (!c.framing) continue;

    // The server's: a raw codec sends the framed bytes as they are.
    auto raw = s.ServerCodec(Options(c.cipher, "SHA1", "empty"));
    Bytes big = Ip(1400, 5);
    std::fill(big.begin() + 20, big.end(), 0x61);  // compresses well
    auto in = dc->readPacket(
        Received(*raw->writePacket(h, testing_compressors::Framed(c.framing, big), next), h));
    ASSERT_TRUE(in.Ok()) << in.Err().Text();
    EXPECT_EQ(*in, big);
    EXPECT_TRUE(s.log->Has("info",
                           "data channel: the server compresses packets; they are "
                           "decompressed"));
    Bytes tooBig(1501, 0x61);
    tooBig[0] = 0x45;
    auto over = dc->readPacket(
        Received(*raw->writePacket(h, testing_compressors::Framed(c.framing, tooBig), next), h));
    ASSERT_FALSE(over.Ok());
    EXPECT_TRUE(over.Err().Is(ErrBadCompression)) << over.Err().Text();
    EXPECT_EQ(dc->Stats().decompressed, 1u);
    EXPECT_EQ(dc->Stats().dropped, 1u);
  }
}

TEST(DataChannelTest, ExhaustedPacketCounter) {
  auto o = Options("AES-256-GCM", "SHA1");
  Session s(o);
  s.AddServerKey();
  auto dc = *NewDataChannelFromOptions(*s.log, o, s.sm);
  ASSERT_FALSE(dc->setupKeys(s.slot));
  s.sm->SetPacketIDCountersForTesting(1, 0xFFFFFFFFu);
  auto p = dc->writePacket(Ip(40));
  ASSERT_FALSE(p.Ok());
  EXPECT_EQ(p.Err().Text(), "cannot encrypt: bad packet id");
}

// After a renegotiation: the new key decrypts at once and takes over
// sending when the server uses it (or after a short delay); the old key
// decrypts until the transition window ends.
TEST(DataChannelTest, RenegotiatedKeyTakesOverAndTheOldOneRetires) {
  auto o = Options("AES-256-GCM", "SHA1");
  o.TranWindow = 0;  // the old key stops decrypting once the new one sends
  for (bool serverFirst : {true, false}) {
    SCOPED_TRACE(serverFirst ? "the server sends under the new key first" : "the delay passes");
    Session s(o, /*peerID=*/true);
    s.AddServerKey();
    auto dc = *NewDataChannelFromOptions(*s.log, o, s.sm);
    ASSERT_FALSE(dc->setupKeys(s.slot));
    auto old = s.ServerCodec(o);
    ASSERT_TRUE(dc->writePacket(Ip(40)).Ok());  // key 0 packet ID 1

    ASSERT_TRUE(s.sm->StartKeyNegotiation(1, runtimex::Clock::now()).Ok());
    auto slot1 = *s.sm->ActiveKey();
    auto server1 = std::make_shared<session::KeySource>(*s.server);
    server1->R1[0] ^= 0xFF;
    ASSERT_TRUE(slot1->AddRemoteKey(server1).Ok());
    ASSERT_FALSE(dc->setupKeys(slot1));
    auto fresh = s.ServerCodec(o, slot1, server1);
    WireHeader h0{kOpcodeDataV2, 0, 5}, h1{kOpcodeDataV2, 1, 5};

    // Still key 0 out; both keys in.
    auto p = dc->writePacket(Ip(41));
    ASSERT_TRUE(p.Ok());
    EXPECT_EQ(p->KeyID, 0);
    EXPECT_EQ(dc->SendKeyID(), 0);
    uint32_t id = 1;
    auto next = [&id] { return Result<uint32_t>(id++); };
    auto fromOld = dc->readPacket(Received(*old->writePacket(h0, Ip(50, 1), next), h0));
    ASSERT_TRUE(fromOld.Ok()) << fromOld.Err().Text();

    if (serverFirst) {
      auto fromNew = dc->readPacket(Received(*fresh->writePacket(h1, Ip(50, 2), next), h1));
      ASSERT_TRUE(fromNew.Ok()) << fromNew.Err().Text();
    } else {
      std::this_thread::sleep_for(kSendSwitchDelay + 20ms);
    }
    p = dc->writePacket(Ip(42));
    ASSERT_TRUE(p.Ok());
    EXPECT_EQ(p->KeyID, 1);
    EXPECT_EQ(p->Payload[0], 0x49);  // P_DATA_V2, key ID 1
    auto back = fresh->readPacket(h1, std::span(p->Payload).subspan(4));
    ASSERT_TRUE(back.Ok()) << back.Err().Text();
    const Bytes want = Ip(42);
    EXPECT_TRUE(std::equal(want.begin(), want.end(), back->begin()));  // GCM keeps the padding
    EXPECT_EQ(s.sm->LocalDataPacketID(1).Value(), 2u) << "key 1 counts its own packets from 1";

    auto late = dc->readPacket(Received(*old->writePacket(h0, Ip(50, 3), next), h0));
    ASSERT_FALSE(late.Ok());
    EXPECT_EQ(late.Err().Text(), "cannot decrypt: no key for key ID 0");
  }
}

// networkio's reader and the muxer's worker decrypt and the encrypting
// thread sends while a renegotiation installs the next key: each packet is
// decrypted under its own key ID, and sending moves to the new key.
TEST(DataChannelTest, KeysChangeWhileThreadsEncryptAndDecrypt) {
  auto o = Options("AES-256-GCM", "SHA1");
  Session s(o, /*peerID=*/true);
  s.AddServerKey();
  auto dc = *NewDataChannelFromOptions(*s.log, o, s.sm);
  ASSERT_FALSE(dc->setupKeys(s.slot));
  auto old = s.ServerCodec(o);
  const WireHeader h0{kOpcodeDataV2, 0, 5}, h1{kOpcodeDataV2, 1, 5};
  constexpr uint32_t kPackets = 400;
  std::vector<model::Packet> under0;
  for (uint32_t id = 1; id <= kPackets; ++id) {
    under0.push_back(
        Received(*old->writePacket(h0, Ip(60), [id] { return Result<uint32_t>(id); }), h0));
  }

  std::atomic<size_t> nextIn{0};
  std::atomic<int> noKey{0}, written{0};
  auto decrypt = [&] {
    for (size_t i; (i = nextIn.fetch_add(1)) < under0.size();) {
      auto ip = dc->readPacket(under0[i]);
      // Two readers may pass each other by more than the replay window;
      // a missing key is the fault looked for.
      if (!ip.Ok() && !ip.Err().Is(ErrReplayAttack)) noKey++;
    }
  };
  std::thread reader(decrypt), muxerWorker(decrypt);
  std::thread encrypter([&] {
    for (uint32_t i = 0; i < kPackets; ++i) written += dc->writePacket(Ip(40)).Ok() ? 1 : 0;
  });

  ASSERT_TRUE(s.sm->StartKeyNegotiation(1, runtimex::Clock::now()).Ok());
  auto slot1 = *s.sm->ActiveKey();
  auto server1 = std::make_shared<session::KeySource>(*s.server);
  server1->R1[0] ^= 0xFF;
  ASSERT_TRUE(slot1->AddRemoteKey(server1).Ok());
  ASSERT_FALSE(dc->setupKeys(slot1));
  auto fresh = s.ServerCodec(o, slot1, server1);
  for (uint32_t id = 1; id <= 50; ++id) {
    auto ip = dc->readPacket(
        Received(*fresh->writePacket(h1, Ip(60), [id] { return Result<uint32_t>(id); }), h1));
    EXPECT_TRUE(ip.Ok()) << ip.Err().Text();
  }
  reader.join();
  muxerWorker.join();
  encrypter.join();

  EXPECT_EQ(noKey, 0);
  EXPECT_EQ(written, static_cast<int>(kPackets));
  EXPECT_EQ(dc->SendKeyID(), 1);
  auto p = dc->writePacket(Ip(42));
  ASSERT_TRUE(p.Ok());
  EXPECT_TRUE(fresh->readPacket(h1, std::span(p->Payload).subspan(4)).Ok());
}

// The workers between their queues.
class WorkersTest : public ::testing::Test {
 protected:
  void Start(const config::OpenVPNOptions& o) {
    opts_ = o;
    s_.emplace(o);
    mgr_ = std::make_unique<workers::Manager>(*s_->log);
    svc_.MuxerToData = std::make_shared<PacketQueue>();
    svc_.KeyReady = std::make_shared<KeyQueue>(1);
    // Room, as the wiring gives it: the keepalive worker never waits on it.
    svc_.TUNToData = std::make_shared<BytesQueue>(8);
    svc_.DataOrControlToMuxer = std::make_shared<PacketQueue>();
    svc_.DataToTUN = std::make_shared<BytesQueue>();
    svc_.StartWorkers(*s_->cfg, *mgr_, s_->sm);
  }
  // Started, with the first keys in use.
  void StartReady(const config::OpenVPNOptions& o) {
    Start(o);
    s_->AddServerKey();
    ASSERT_TRUE(svc_.KeyReady->Send(s_->slot));
    ASSERT_TRUE(s_->sm->Ready().Recv().has_value());
  }
  void TearDown() override {
    if (mgr_) {
      mgr_->StartShutdown();
      mgr_->WaitWorkersShutdown();
    }
  }
  template <typename T>
  std::optional<T> RecvWithin(runtimex::Chan<T>& ch, runtimex::Clock::duration d) {
    runtimex::Signal never;
    std::optional<T> out;
    if (runtimex::Select({ch.RecvCase(&out)}, runtimex::Clock::now() + d) != 0) return std::nullopt;
    return out;
  }

  config::OpenVPNOptions opts_;
  std::optional<Session> s_;
  std::unique_ptr<workers::Manager> mgr_;
  Service svc_;
};

TEST_F(WorkersTest, KeysOpenTheDataPathBothWays) {
  auto o = Options("AES-256-CBC", "SHA512", "stub");
  Start(o);
  s_->AddServerKey();
  ASSERT_TRUE(svc_.KeyReady->Send(s_->slot));
  auto ready = s_->sm->Ready().Recv();
  ASSERT_TRUE(ready.has_value());
  EXPECT_EQ(s_->sm->NegotiationState(), model::S_GENERATED_KEYS);
  auto server = s_->ServerCodec(o);
  WireHeader h;

  // Down: TUN -> muxer.
  Bytes ip = Ip(100);
  ASSERT_TRUE(svc_.TUNToData->Send(ip));
  auto out = RecvWithin(*svc_.DataOrControlToMuxer, 10s);
  ASSERT_TRUE(out.has_value());
  auto dec = server->readPacket(h, std::span(out->Payload).subspan(1));
  ASSERT_TRUE(dec.Ok()) << dec.Err().Text();
  EXPECT_EQ(*dec, ip);

  // Up: a keepalive ping, a forged packet and a real one; only the real one
  // reaches the TUN, the forged one is a warning.
  const Bytes ping = {0x2a, 0x18, 0x7b, 0xf3, 0x64, 0x1e, 0xb4, 0xcb,
                      0x07, 0xed, 0x2d, 0x0a, 0x98, 0x1f, 0xc7, 0x48};
  uint32_t id = 1;
  auto next = [&id] { return Result<uint32_t>(id++); };
  Bytes pingWire = *server->writePacket(h, ping, next);
  Bytes forged = *server->writePacket(h, Ip(50), next);
  forged[5] ^= 1;
  Bytes real = *server->writePacket(h, Ip(70, 3), next);
  for (const Bytes* w : {&pingWire, &forged, &real}) {
    ASSERT_TRUE(svc_.MuxerToData->Send(Received(*w, h)));
  }
  auto up = RecvWithin(*svc_.DataToTUN, 10s);
  ASSERT_TRUE(up.has_value());
  EXPECT_EQ(*up, Ip(70, 3));
  bool warned = false;
  for (const auto& l : s_->log->Lines()) {
    warned |= l.level == "warn" && l.msg == "error decrypting: cannot decrypt: bad hmac";
  }
  EXPECT_TRUE(warned);

  // Shutdown ends every worker.
  mgr_->StartShutdown();
  mgr_->WaitWorkersShutdown();
  for (const char* name : {"datachannel: keyWorker", "datachannel:moveDownWorker",
                           "datachannel: moveUpWorker", "datachannel: keepaliveWorker"}) {
    EXPECT_TRUE(s_->log->Has("debug", std::string(name) + ": worker done")) << name;
  }
}

// explicit-exit-notify on the data channel: the server's OCC exit ends the
// session with the reason; other OCC messages are dropped like pings.
TEST_F(WorkersTest, ServersOCCExitEndsTheSession) {
  auto o = Options("AES-128-GCM", "SHA256");
  StartReady(o);
  auto server = s_->ServerCodec(o);
  WireHeader h;
  uint32_t id = 1;
  auto next = [&id] { return Result<uint32_t>(id++); };
  auto occ = [](uint8_t opcode) {
    Bytes b(kOCCMagic.begin(), kOCCMagic.end());
    b.push_back(opcode);
    return b;
  };
  ASSERT_TRUE(svc_.MuxerToData->Send(Received(*server->writePacket(h, occ(0), next), h)));
  ASSERT_TRUE(svc_.MuxerToData->Send(Received(*server->writePacket(h, Ip(40), next), h)));
  auto up = RecvWithin(*svc_.DataToTUN, 10s);
  ASSERT_TRUE(up.has_value());
  // GCM pads what it sends: the IP packet comes first.
  ASSERT_GE(up->size(), 40u);
  EXPECT_TRUE(std::equal(up->begin(), up->begin() + 40, Ip(40).begin()))
      << "the OCC request is not for the tunnel";
  EXPECT_FALSE(mgr_->ShouldShutdown().Fired());

  ASSERT_TRUE(svc_.MuxerToData->Send(Received(*server->writePacket(h, occ(kOCCExit), next), h)));
  ASSERT_TRUE(mgr_->ShouldShutdown().Wait(10s));
  EXPECT_TRUE(s_->sm->EndReason().Is(session::ErrServerExit));
  EXPECT_EQ(s_->sm->EndReason().Text(), "server exit notification: OCC exit");
}

// A probe the session asks for: an OCC request goes out at once; an answer
// keeps the session, silence past the window ends it with the reason.
TEST_F(WorkersTest, ProbeWantsAnAnswer) {
  for (bool answered : {true, false}) {
    SCOPED_TRACE(answered ? "answered" : "unanswered");
    TearDown();
    auto o = Options("AES-128-GCM", "SHA256");
    svc_ = Service{};
    svc_.ProbeWindow = 300ms;
    StartReady(o);
    auto server = s_->ServerCodec(o);
    WireHeader h;

    s_->sm->RequestProbe("after a network change");
    auto out = RecvWithin(*svc_.DataOrControlToMuxer, 10s);
    ASSERT_TRUE(out.has_value());
    auto dec = server->readPacket(h, std::span(out->Payload).subspan(1));
    ASSERT_TRUE(dec.Ok()) << dec.Err().Text();
    // GCM pads what it sends.
    const Bytes want = OCCRequestPayload();
    ASSERT_GE(dec->size(), want.size());
    EXPECT_TRUE(std::equal(want.begin(), want.end(), dec->begin()));
    if (answered) {
      Bytes reply(kOCCMagic.begin(), kOCCMagic.end());
      reply.push_back(1);
      auto wire = server->writePacket(h, reply, [] { return Result<uint32_t>(1); });
      ASSERT_TRUE(svc_.MuxerToData->Send(Received(*wire, h)));
      EXPECT_FALSE(mgr_->ShouldShutdown().Wait(900ms)) << "ended although answered";
    } else {
      ASSERT_TRUE(mgr_->ShouldShutdown().Wait(10s));
      EXPECT_TRUE(s_->sm->EndReason().Is(session::ErrUnanswered));
      EXPECT_EQ(s_->sm->EndReason().Text(), "the server did not answer after a network change");
    }
  }
}

// Over UDP the writer of inner packets encrypts and sends them on its own
// thread: nothing before the keys, then in packet ID order; a failed write
// ends the session as the encrypting worker's would.
TEST_F(WorkersTest, WritersThreadSendsOnceKeysExist) {
  std::mutex mu;
  std::vector<Bytes> wire;
  std::atomic<bool> failWrites{false};
  svc_.WriteToNetwork = [&](std::span<const uint8_t> raw) {
    if (failWrites) return Error::NewError("network is down");
    std::lock_guard lock(mu);
    wire.emplace_back(raw.begin(), raw.end());
    return Error{};
  };
  svc_.SendOnWritersThread = true;
  auto o = Options("AES-256-GCM", "SHA256");
  Start(o);
  auto send = s_->sm->Outbound();
  ASSERT_NE(send, nullptr);
  std::vector<Bytes> packets = {Ip(60, 1), Ip(80, 2)};
  EXPECT_FALSE((*send)(packets)) << "sent before the keys";

  s_->AddServerKey();
  ASSERT_TRUE(svc_.KeyReady->Send(s_->slot));
  ASSERT_TRUE(s_->sm->Ready().Recv().has_value());
  bool sent = false;
  for (int i = 0; i < 500 && !(sent = (*send)(packets)); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(sent);
  std::lock_guard lock(mu);
  ASSERT_EQ(wire.size(), 2u);
  auto server = s_->ServerCodec(o);
  WireHeader h;
  for (size_t i = 0; i < wire.size(); ++i) {
    auto dec = server->readPacket(h, std::span(wire[i]).subspan(1));
    ASSERT_TRUE(dec.Ok()) << dec.Err().Text();
    ASSERT_GE(dec->size(), packets[i].size());  // GCM pads
    EXPECT_TRUE(std::equal(packets[i].begin(), packets[i].end(), dec->begin())) << i;
  }
  wire.clear();

  failWrites = true;
  EXPECT_TRUE((*send)(packets));
  EXPECT_TRUE(mgr_->ShouldShutdown().Wait(10s));
}

TEST_F(WorkersTest, UnusableOptionsStartNoWorker) {
  Start(Options("AES-192-GCM", "SHA1"));
  EXPECT_TRUE(s_->log->Has("warn", "cannot initialize channel unsupported cipher"));
  mgr_->WaitWorkersShutdown();  // returns at once: nothing runs
  EXPECT_FALSE(mgr_->ShouldShutdown().Fired());
}

TEST_F(WorkersTest, FailedDerivationKeepsTheDataPathClosed) {
  Start(Options("AES-128-GCM", "SHA1"));
  ASSERT_TRUE(svc_.KeyReady->Send(s_->slot));  // the server's key is missing
  // The warning shows the slot was taken and refused; no ready signal.
  for (int i = 0;
       i < 500 && !s_->log->Has("warn", "error on key derivation: bad key: key not ready"); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(s_->log->Has("warn", "error on key derivation: bad key: key not ready"));
  EXPECT_FALSE(s_->sm->Ready().TryRecv().has_value());
  EXPECT_LT(s_->sm->NegotiationState(), model::S_GENERATED_KEYS);
}

}  // namespace
}  // namespace engine::datachannel
