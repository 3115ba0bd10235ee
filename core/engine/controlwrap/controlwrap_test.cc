/*
 * Builds both ends of the tls-auth and tls-crypt control-packet wrappers from fixed keys and a
 * fixed clock, wraps a hand-made control packet on one end and checks what the other end makes of
 * it. The fixed clock makes the replay header predictable, so it can be compared byte for byte. A
 * wrapper numbers what it sends and remembers what it has received, so the order of Wrap and
 * Unwrap calls within a test matters. Further tests cover the replay window alone, the choice of
 * wrapper from the options and the set of opcodes that get wrapped.
 */
#include "core/engine/controlwrap/controlwrap.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace engine::controlwrap {
namespace {

using datachannel::Bytes;
using datachannel::HashKind;

// The step of 7 is odd, so the 256 bytes modulo 256 are all different and no two slices of a key
// are equal. That is what lets a mix-up of key halves show as a failure. Seed 3 gives 3, 10, 17
// and so on.
Bytes StaticKey(uint8_t seed) {
  Bytes k(256);
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(seed + i * 7);
  return k;
}

uint32_t FixedTime() { return 0x5F000000; }

// An ACK-carrying control packet as the packet layer serialises it.
Bytes Plain(uint8_t fill = 0x11) {
  // The parts add up to 66 bytes: 1 + 8 + 1 + 4 + 8 + 4 + 40. The offsets in the tests below
  // depend on the first 9, opcode and session ID, staying in front.
  Bytes p = {0x20};                                   // P_CONTROL_V1, key ID 0
  for (int i = 0; i < 8; ++i) p.push_back(0xA0 + i);  // session ID
  p.push_back(1);                                     // one ACK
  p.insert(p.end(), {0, 0, 0, 7});
  for (int i = 0; i < 8; ++i) p.push_back(0xB0 + i);  // remote session ID
  p.insert(p.end(), {0, 0, 0, 2});                    // packet ID
  p.insert(p.end(), 40, fill);                        // TLS bytes
  return p;
}

struct Pair {
  std::unique_ptr<Wrapper> client, server;
};

Pair TLSAuthPair(int clientDir, int serverDir, HashKind h, const Bytes& clientKey,
                 const Bytes& serverKey) {
  return {NewTLSAuth(clientKey, clientDir, h, FixedTime).Value(),
          NewTLSAuth(serverKey, serverDir, h, FixedTime).Value()};
}

TEST(TLSAuthTest, RoundTripsAndLayout) {
  struct Case {
    const char* name;
    int clientDir, serverDir;
    HashKind hash;
    size_t hmac;
  } cases[] = {
      {"client 1, server 0", 1, 0, HashKind::kSHA1, 20},
      {"client 0, server 1", 0, 1, HashKind::kSHA256, 32},
      {"no direction", -1, -1, HashKind::kSHA512, 64},
  };
  const Bytes key = StaticKey(3);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One pair serves all three packets, so the client's counter reaches n on the nth pass, and
    // the server's window has to accept a rising sequence.
    auto w = TLSAuthPair(c.clientDir, c.serverDir, c.hash, key, key);
    for (uint32_t n = 1; n <= 3; ++n) {
      const Bytes plain = Plain(static_cast<uint8_t>(n));
      auto wire = w.client->Wrap(plain);
      ASSERT_TRUE(wire.Ok()) << wire.Err().Text();
      ASSERT_EQ(wire->size(), plain.size() + c.hmac + 8);
      // Opcode and session ID stay in front; then the HMAC, the replay
      // packet ID (counting from 1) and the time; then the rest unchanged.
      EXPECT_TRUE(std::equal(plain.begin(), plain.begin() + 9, wire->begin()));
      // With SHA1 the replay header starts at 9 + 20 = 29 and the rest of the packet at 37.
      const uint8_t* pid = wire->data() + 9 + c.hmac;
      EXPECT_EQ(Bytes(pid, pid + 8), (Bytes{0, 0, 0, static_cast<uint8_t>(n), 0x5F, 0, 0, 0}));
      EXPECT_TRUE(std::equal(plain.begin() + 9, plain.end(), pid + 8));
      auto back = w.server->Unwrap(*wire);
      ASSERT_TRUE(back.Ok()) << back.Err().Text();
      EXPECT_EQ(*back, plain);
    }
    // And the other way.
    auto wire = w.server->Wrap(Plain());
    auto back = w.client->Unwrap(*wire);
    ASSERT_TRUE(back.Ok()) << back.Err().Text();
    EXPECT_EQ(*back, Plain());
  }
}

TEST(TLSAuthTest, ForeignKeysAndDamageAreRefused) {
  const Bytes key = StaticKey(3);
  struct Case {
    const char* name;
    int clientDir, serverDir;
    Bytes serverKey;
    // With SHA1 the wire form is opcode 0, session ID 1 to 8, HMAC 9 to 28, packet ID 29 to 32,
    // time 33 to 36, then the rest. Byte 70 is therefore byte 42 of the plain packet, among the
    // TLS bytes.
    int flip;  // byte of the wire form to damage; -1 none
  } cases[] = {
      {"another key", 1, 0, StaticKey(4), -1},      {"both on direction 1", 1, 1, key, -1},
      {"direction against none", 1, -1, key, -1},   {"damaged opcode", 1, 0, key, 0},
      {"damaged session ID", 1, 0, key, 5},         {"damaged HMAC", 1, 0, key, 12},
      {"damaged packet ID", 1, 0, key, 9 + 20 + 3}, {"damaged payload", 1, 0, key, 70},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = TLSAuthPair(c.clientDir, c.serverDir, HashKind::kSHA1, key, c.serverKey);
    auto wire = *w.client->Wrap(Plain());
    // In the packet ID case this turns 1 into 65, a number the replay window has not seen, so the
    // refusal has to come from the HMAC.
    if (c.flip >= 0) wire[static_cast<size_t>(c.flip)] ^= 0x40;
    auto back = w.server->Unwrap(wire);
    ASSERT_FALSE(back.Ok());
    EXPECT_TRUE(back.Err().Is(ErrAuthFailed)) << back.Err().Text();
  }
}

TEST(TLSCryptTest, RoundTripHidesTheRestAndRefusesDamage) {
  const Bytes key = StaticKey(9);
  auto client = NewTLSCrypt(key, false, FixedTime).Value();
  auto server = NewTLSCrypt(key, true, FixedTime).Value();
  const Bytes plain = Plain(0x42);
  auto wire = client->Wrap(plain);
  ASSERT_TRUE(wire.Ok()) << wire.Err().Text();
  // 66 plain bytes become 106: an 8-byte replay header and a 32-byte tag are added, and the
  // encrypted part keeps its length.
  ASSERT_EQ(wire->size(), plain.size() + 8 + 32);
  EXPECT_TRUE(std::equal(plain.begin(), plain.begin() + 9, wire->begin()));
  EXPECT_EQ(Bytes(wire->begin() + 9, wire->begin() + 17), (Bytes{0, 0, 0, 1, 0x5F, 0, 0, 0}));
  // The TLS bytes (and the ACKs) do not travel in the clear.
  const Bytes run(8, 0x42);
  // The plain packet holds forty 0x42 bytes in a row, so eight of them together on the wire would
  // mean they were copied through unencrypted.
  EXPECT_EQ(std::search(wire->begin(), wire->end(), run.begin(), run.end()), wire->end());
  auto back = server->Unwrap(*wire);
  ASSERT_TRUE(back.Ok()) << back.Err().Text();
  EXPECT_EQ(*back, plain);
  auto reply = *server->Wrap(plain);
  ASSERT_TRUE(client->Unwrap(reply).Ok());

  // The same key's halves are not interchangeable, and every byte counts.
  auto other = NewTLSCrypt(StaticKey(10), true, FixedTime).Value();
  EXPECT_TRUE(other->Unwrap(*client->Wrap(plain)).Err().Is(ErrAuthFailed));
  // Two wrappers built for the same side send with the same half of the key, so neither can read
  // the other.
  auto sameSide = NewTLSCrypt(key, false, FixedTime).Value();
  EXPECT_TRUE(sameSide->Unwrap(*client->Wrap(plain)).Err().Is(ErrAuthFailed));
  // One offset for each region: opcode, session ID, packet ID, tag and ciphertext. Each pass wraps
  // a new packet, so its ID is fresh and a replay cannot be the cause of the refusal.
  for (size_t at : {size_t{0}, size_t{4}, size_t{10}, size_t{20}, size_t{60}}) {
    auto bad = *client->Wrap(plain);
    bad[at] ^= 1;
    auto r = server->Unwrap(bad);
    ASSERT_FALSE(r.Ok()) << at;
    EXPECT_TRUE(r.Err().Is(ErrAuthFailed)) << at;
  }
}

TEST(ControlWrapTest, ShortInputIsRefusedNotRead) {
  const Bytes key = StaticKey(1);
  std::vector<std::unique_ptr<Wrapper>> ws;
  ws.push_back(NewTLSAuth(key, 1, HashKind::kSHA512).Value());
  ws.push_back(NewTLSCrypt(key).Value());
  for (auto& w : ws) {
    SCOPED_TRACE(w->Name());
    // All of these are too short for a real packet: tls-crypt needs 9 + 8 + 32 = 49 bytes before
    // any ciphertext, tls-auth with SHA512 needs 9 + 64 + 8 = 81.
    for (size_t n : {0, 1, 9, 30, 48}) {
      auto r = w->Unwrap(Bytes(n, 0));
      ASSERT_FALSE(r.Ok());
      EXPECT_TRUE(r.Err().Is(ErrTooShort) || r.Err().Is(ErrAuthFailed))
          << n << ": " << r.Err().Text();
    }
    // Eight bytes is one short of the opcode and session ID that stay in front.
    EXPECT_TRUE(w->Wrap(Bytes(8, 0)).Err().Is(ErrTooShort));
  }
  EXPECT_FALSE(NewTLSAuth(Bytes(255, 0), 1, HashKind::kSHA1).Ok());
  EXPECT_FALSE(NewTLSCrypt(Bytes(257, 0)).Ok());
}

TEST(ControlWrapTest, ReplayedPacketsAreRefused) {
  const Bytes key = StaticKey(5);
  auto client = NewTLSCrypt(key, false, FixedTime).Value();
  auto server = NewTLSCrypt(key, true, FixedTime).Value();
  std::vector<Bytes> sent;
  // The packets carry IDs 1 to 70, so sent[i] has ID i + 1. After sent[69] the highest ID is 70,
  // and sent[1] with ID 2 lies 68 behind, outside a window of 64.
  for (int i = 0; i < 70; ++i) sent.push_back(*client->Wrap(Plain()));
  ASSERT_TRUE(server->Unwrap(sent[2]).Ok());
  EXPECT_TRUE(server->Unwrap(sent[2]).Err().Is(ErrReplayedPacket));
  ASSERT_TRUE(server->Unwrap(sent[0]).Ok()) << "reordered, still in the window";
  ASSERT_TRUE(server->Unwrap(sent[69]).Ok());
  EXPECT_TRUE(server->Unwrap(sent[1]).Err().Is(ErrReplayedPacket)) << "too far behind";
  EXPECT_TRUE(server->Unwrap(sent[0]).Err().Is(ErrReplayedPacket));
}

TEST(ReplayWindowTest, TimeAndIDs) {
  struct Step {
    uint32_t id, time;
    bool ok;
  };
  // The steps share one window, so their order matters. Once 70 is accepted, 7 is 63 behind and
  // still fits, while 6 does not. Time 101 then clears the IDs, which is why 1 and 2 pass.
  const Step steps[] = {
      {0, 100, false},  // ID 0 is never sent
      {5, 100, true},   {5, 100, false}, {3, 100, true},
      {3, 100, false},  {70, 100, true}, {6, 100, false},  // 64 behind
      {7, 100, true},   {1, 101, true},                    // a later time starts again
      {70, 100, false},                                    // an earlier time is over
      {2, 101, true},
  };
  ReplayWindow w;
  for (const auto& s : steps) {
    SCOPED_TRACE(std::to_string(s.id) + "@" + std::to_string(s.time));
    EXPECT_EQ(w.Check(s.id, s.time).Ok(), s.ok);
  }
}

TEST(ControlWrapTest, FromOptions) {
  config::OpenVPNOptions o;
  // No key at all is a success that carries a null wrapper, not an error, so callers have to test
  // the pointer.
  EXPECT_EQ(NewFromOptions(o).Value(), nullptr);
  o.TLSAuthKey = StaticKey(1);
  o.KeyDirection = 1;
  o.Auth = "SHA256";
  auto a = NewFromOptions(o);
  ASSERT_TRUE(a.Ok());
  EXPECT_STREQ((*a)->Name(), "tls-auth");
  // 32 bytes of HMAC for SHA256.
  EXPECT_EQ((*a)->Wrap(Plain())->size(), Plain().size() + 32 + 8);
  o.Auth.clear();  // SHA1 by default
  EXPECT_EQ(NewFromOptions(o).Value()->Wrap(Plain())->size(), Plain().size() + 20 + 8);
  // The tls-auth key is still set here, so this also pins that tls-crypt wins when both keys are
  // present.
  o.TLSCryptKey = StaticKey(2);
  EXPECT_STREQ(NewFromOptions(o).Value()->Name(), "tls-crypt");
}

TEST(ControlWrapTest, OnlyControlAndAckOpcodesAreWrapped) {
  for (int op = 0; op < 32; ++op) {
    // The low three bits hold key ID 5 throughout and must not affect the answer. The data opcodes
    // 6 and 9 are among those left alone.
    const bool want = (op >= 1 && op <= 5) || op == 7 || op == 8;
    EXPECT_EQ(IsWrapped(static_cast<uint8_t>(op << 3 | 5)), want) << op;
  }
}

}  // namespace
}  // namespace engine::controlwrap
