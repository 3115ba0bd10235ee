// Known answers were computed independently with Python's hmac/hashlib and
// the `cryptography` package, building the layouts by hand.
#include "core/engine/datachannel/codec.h"

#include <gtest/gtest.h>

#include <cstring>

#include "core/engine/datachannel/prf.h"

namespace engine::datachannel {
namespace {

// Reads two digits at a time; a leftover odd digit at the end is ignored.
Bytes FromHex(std::string_view h) {
  Bytes out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

std::string ToHex(std::span<const uint8_t> b) {
  std::string s;
  // Two digits and the terminating zero that snprintf writes.
  char buf[3];
  for (uint8_t c : b) {
    std::snprintf(buf, sizeof buf, "%02x", c);
    s += buf;
  }
  return s;
}

// Values wrap modulo 256. Seq(1, 48, 7) starts 1, 8, 15, so inputs built with different starts and
// steps are easy to tell apart.
Bytes Seq(uint8_t start, size_t n, uint8_t step = 1) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(start + i * step);
  return b;
}

// A 20-byte "IP packet" 45 00 00 14 01 .. 0f 01.
Bytes Ip20() {
  // Four bytes here, fifteen from the loop and one at the end make 20, which is also the length
  // given in the fourth byte, 0x14.
  Bytes ip = {0x45, 0, 0, 0x14};
  for (uint8_t i = 1; i < 16; ++i) ip.push_back(i);
  ip.push_back(0x01);
  return ip;
}

// The four slots use separate ranges: 00 to 3f and 80 to bf for sending, 40 to 7f and c0 to ff for
// receiving. A codec that picked the wrong slot would miss the known answers. The implicit IV for
// sending is 80 to 87.
KeyBlock FixedKeys() {
  KeyBlock kb;
  Bytes ck = Seq(0, 64), hk = Seq(0x80, 64);
  std::copy(ck.begin(), ck.end(), kb.cipherKeyLocal.begin());
  std::copy(hk.begin(), hk.end(), kb.hmacKeyLocal.begin());
  // The remote half is different so that a codec cannot read its own packets.
  Bytes rk = Seq(0x40, 64), rh = Seq(0xC0, 64);
  std::copy(rk.begin(), rk.end(), kb.cipherKeyRemote.begin());
  std::copy(rh.begin(), rh.end(), kb.hmacKeyRemote.begin());
  return kb;
}

// The peer's view of the same keys: what one side sends with, the other must receive with.
// Applying it twice gives back the original block.
KeyBlock Mirror(const KeyBlock& kb) {
  KeyBlock m;
  m.cipherKeyLocal = kb.cipherKeyRemote;
  m.hmacKeyLocal = kb.hmacKeyRemote;
  m.cipherKeyRemote = kb.cipherKeyLocal;
  m.hmacKeyRemote = kb.hmacKeyLocal;
  return m;
}

std::unique_ptr<Codec> MakeCodec(std::string_view cipher, std::string_view auth,
                                 std::string_view compress, const KeyBlock& keys) {
  auto suite = newDataCipherFromCipherSuite(cipher);
  EXPECT_TRUE(suite.Ok()) << cipher;
  auto hash = hashFromAuth(auth);
  EXPECT_TRUE(hash.Ok()) << auth;
  auto c = std::make_unique<Codec>(*suite, *hash, compressionFromOption(compress));
  // An Error converts to true when it holds a failure, so EXPECT_FALSE means the keys were
  // accepted.
  EXPECT_FALSE(c->setKeys(keys));
  // Replaces the random IV with a0 to af so that CBC packets come out the same on each run; these
  // bytes can be seen in the expected hex after the HMAC.
  c->random = [](uint8_t* out, size_t n) {
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(0xA0 + i);
    return Error();
  };
  return c;
}

// Hands out the same ID on every call, unlike a real counter, so a test that sends several packets
// to one receiver has to pass a new number for each.
PacketIDFn FixedID(uint32_t id) {
  return [id]() -> Result<uint32_t> { return id; };
}

// Skips what readPacket does not expect: the header byte, and for V2 also the three peer ID bytes.
// The result points into the packet, which must outlive it.
std::span<const uint8_t> BodyOf(const Bytes& packet, const WireHeader& h) {
  return std::span(packet).subspan(h.peerID ? 4 : 1);
}

TEST(PrfTest, KnownAnswers) {
  struct Case {
    Bytes secret;
    std::string label;
    Bytes seed;
    size_t n;
    std::string want;
  } cases[] = {
      {Seq(0, 48), "OpenVPN master secret", Seq(0x40, 64), 48,
       "0520ed5bef47cd2c1a5bc0e84254a42563fd7fd5caf5ccac49be59e7a71461ae9c6876df8467a4fa34cbe95fdc2"
       "2977f"},
      // Odd secret: the halves share the middle byte; output not a multiple
      // of either hash size.
      {Seq(1, 5), "abc", Bytes{'x', 'y', 'z'}, 37,
       "4cb5378c52f7fff851387da89b38741cf685321aa1a564f97858c74a4e2b03b3dc6f51f0e8"},
  };
  // The odd secret of 5 bytes splits into bytes 1 to 3 and 3 to 5. Its 37 bytes of output end
  // inside a block of both MD5 (16) and SHA1 (20), so the cutting of the last block is tested too.
  for (const auto& c : cases) {
    EXPECT_EQ(ToHex(Prf(c.secret, c.label, c.seed, c.n)), c.want) << c.label;
  }
}

TEST(PrfTest, KeyBlockFromKeySourcesAndSessionIDs) {
  // Each input has its own start and step, so swapping two of them, or local with remote, would
  // change the block.
  Bytes cpre = Seq(1, 48, 7), cr1 = Seq(2, 32, 3), cr2 = Seq(9, 32, 5);
  Bytes sr1 = Seq(4, 32, 11), sr2 = Seq(6, 32, 13);
  Bytes lsid = FromHex("0102030405060708"), rsid = FromHex("a1a2a3a4a5a6a7a8");
  // The remote pre-master is left empty, since only the local side's is used.
  KeyBlock kb = deriveKeyBlock({cpre, cr1, cr2}, {{}, sr1, sr2}, lsid, rsid);
  std::string want =
      "5106e8bf39af17003dff3b18b826b0dc3f1dd538654dd5374886d5ba3a8df7f238be1d4f99dfdd545e891ac2e1b4"
      "56952960a73d5022d890bdc0a4b46a64334b"
      "ad5d4d62b1904f8e6444895fbc775bfb87da67c0c8eb8a16e3f9ea1f92b71bd4afd9ca4fdfcb9a6ac8f2aa0a0c0c"
      "b789d12c35d7b6bb8820fc9bb9dabc9471d2"
      "a48bb50d7d48d0d4235c28b8ab612f6efb1fd76a2b1478aed164fb5da5b080fd38f76ddc4e04157c606417506924"
      "bcbbb5201fa47a4212a9994b4f056132fbc6"
      "a379f2690da4bf95b53a5d3f04da1da45aa54faf36860418cddc3d946b90bd15058cb353ab5252bd0fab90892300"
      "16aedd061c15a665fd25372a128306fd679e";
  // 64 bytes are 128 hex digits, so the four slots start at digits 0, 128, 256 and 384.
  EXPECT_EQ(ToHex(kb.cipherKeyLocal), want.substr(0, 128));
  EXPECT_EQ(ToHex(kb.hmacKeyLocal), want.substr(128, 128));
  EXPECT_EQ(ToHex(kb.cipherKeyRemote), want.substr(256, 128));
  EXPECT_EQ(ToHex(kb.hmacKeyRemote), want.substr(384, 128));
}

// One packet with its exact wire form in want. The IV is fixed by MakeCodec and the packet ID by
// the case, which leaves nothing random in the output.
struct KnownPacket {
  const char* name;
  const char* cipher;
  const char* auth;
  const char* compress;
  WireHeader header;
  uint32_t packetID;
  Bytes ip;
  std::string want;
};

TEST(CodecTest, KnownPacketsAndTheirDecoding) {
  // 39 bytes, chosen apart from the 20-byte packet so that the SHA512 case spans three cipher
  // blocks once ID and padding are added.
  Bytes ipl = {0x45};
  for (uint8_t i = 2; i < 40; ++i) ipl.push_back(i);
  // The first header byte is the opcode shifted left by 3: 6 gives 30 and 9 gives 48. The first
  // two cases share keys, ID and payload, so their ciphertext is the same and only the tag
  // differs, because V2 also authenticates header and peer ID. The first packet is 1 + 4 + 16 + 32
  // = 53 bytes long.
  const KnownPacket cases[] = {
      {"gcm v1: header, id, tag, 20 bytes padded with 12 x 0c",
       "AES-256-GCM",
       "SHA1",
       "empty",
       {kOpcodeDataV1, 0, std::nullopt},
       1,
       Ip20(),
       "30000000016e8c62a4a1f3207b9fbcd52acea17523dfe3d80967dcb31376cb1edcbda66235cab339c95167e1456"
       "4cf5b1bd55ea2fb"},
      {"gcm v2: the first 8 bytes are the ad",
       "AES-256-GCM",
       "SHA1",
       "empty",
       {kOpcodeDataV2, 0, 5u},
       1,
       Ip20(),
       "4800000500000001c18b86076ab7bc4e0bea7a59e9e1e3efdfe3d80967dcb31376cb1edcbda66235cab339c9516"
       "7e14564cf5b1bd55ea2fb"},
      {"gcm stub: moved byte stays last after padding",
       "AES-128-GCM",
       "SHA256",
       "stub",
       {kOpcodeDataV1, 0, std::nullopt},
       7,
       Ip20(),
       "30000000075964cc993ee6c64318fbfeecac160d3b1bc062ff5be1955eaf56fa7189c0eb517e7e0ac54ac61fc2a"
       "9078c60c04713f7"},
      {"chacha20-poly1305 v2 lz4-v2: laid out as gcm, an IP packet needs no framing",
       "CHACHA20-POLY1305",
       "SHA1",
       "lz4-v2",
       {kOpcodeDataV2, 0, 5u},
       1,
       Ip20(),
       "48000005000000012080e49faf347722e0e5597055eb61d40df87b0eebb652b7cdc9f9f436b14370dcd0ebe57"
       "e81b24c212967a4bad02b12"},
      {"cbc sha1 v1: header, hmac, iv, 24 bytes padded to 32",
       "AES-256-CBC",
       "SHA1",
       "empty",
       {kOpcodeDataV1, 0, std::nullopt},
       1,
       Ip20(),
       "3001107ce61dff78c1257afd46e143d11f32dc4c85a0a1a2a3a4a5a6a7a8a9aaabacadaeafbc0e739943f9ab624"
       "bce7b9f18c78607bd6c99c90680622b88d5eb663c3fcc3d"},
      {"cbc sha512 v2 lzo-no, 24-byte key",
       "AES-192-CBC",
       "sha512",
       "lzo-no",
       {kOpcodeDataV2, 0, 0x010203u},
       1,
       ipl,
       "48010203dbfb8b6348d9aed17ae9786ad0670cca57aa65a7ef75749e7e632b86329a03b4ae1db62c3de05cba6c6"
       "07b6be4ce1a25152ad355b4039e12120d85"
       "9053f5f8f4a0a1a2a3a4a5a6a7a8a9aaabacadaeaff334e439ca2705da0e0bdd47ed0ae27d7e63c24b83cfecbd2"
       "5b3d504d8ad89b7d49f82b94408c2d70396"
       "ad23cc1300aa"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // New codecs for each case start with an empty replay window; several cases use ID 1 and would
    // otherwise be refused as replays.
    auto tx = MakeCodec(c.cipher, c.auth, c.compress, FixedKeys());
    auto rx = MakeCodec(c.cipher, c.auth, c.compress, Mirror(FixedKeys()));
    auto pkt = tx->writePacket(c.header, c.ip, FixedID(c.packetID));
    ASSERT_TRUE(pkt.Ok()) << pkt.Err().Text();
    EXPECT_EQ(ToHex(*pkt), c.want);

    auto back = rx->readPacket(c.header, BodyOf(*pkt, c.header));
    ASSERT_TRUE(back.Ok()) << back.Err().Text();
    // GCM carries its padding through (peers do not pad GCM, so nothing is
    // stripped); the IP packet comes first either way.
    ASSERT_GE(back->size(), c.ip.size());
    EXPECT_EQ(ToHex(std::span(*back).first(c.ip.size())), ToHex(c.ip));
    // CBC removes its padding, so here the length must match exactly as well.
    if (!tx->suite().isAEAD()) EXPECT_EQ(back->size(), c.ip.size());
  }
}

TEST(CodecTest, StubFramingMovesFirstByteToTheEnd) {
  // Decrypting with CBC keeps the exact plaintext, so check the framing there.
  auto tx = MakeCodec("AES-128-CBC", "SHA256", "stub", FixedKeys());
  // The receiver is set to no framing on purpose, so it hands back the framed bytes instead of
  // undoing them.
  auto rx = MakeCodec("AES-128-CBC", "SHA256", "empty", Mirror(FixedKeys()));
  WireHeader h;
  auto pkt = tx->writePacket(h, Ip20(), FixedID(3));
  ASSERT_TRUE(pkt.Ok());
  auto framed = rx->readPacket(h, BodyOf(*pkt, h));
  ASSERT_TRUE(framed.Ok()) << framed.Err().Text();
  // The frame is the marker fb, then bytes 1 to 19 of the packet, then its first byte. So the 20
  // bytes become 21, index 1 holds the packet's second byte 00, index 19 its last byte 01, and
  // index 20 the moved 45.
  ASSERT_EQ(framed->size(), 21u);
  EXPECT_EQ((*framed)[0], 0xFB);
  EXPECT_EQ((*framed)[1], 0x00);
  EXPECT_EQ((*framed)[19], 0x01);
  EXPECT_EQ((*framed)[20], 0x45);
}

TEST(CodecTest, RoundTripEverySuiteFramingAndOpcode) {
  const char* suites[][2] = {{"AES-128-GCM", "SHA1"},   {"AES-256-GCM", "SHA512"},
                             {"AES-128-CBC", "SHA256"}, {"AES-192-CBC", "SHA512"},
                             {"AES-256-CBC", "SHA1"},   {"CHACHA20-POLY1305", "SHA1"}};
  const char* framings[] = {"empty", "stub", "lzo-no", "lz4-v2"};
  const WireHeader headers[] = {{kOpcodeDataV1, 0, std::nullopt}, {kOpcodeDataV2, 0, 0xABCDEFu}};
  for (auto& s : suites) {
    for (const char* f : framings) {
      for (const auto& h : headers) {
        SCOPED_TRACE(std::string(s[0]) + "/" + s[1] + "/" + f);
        auto tx = MakeCodec(s[0], s[1], f, FixedKeys());
        auto rx = MakeCodec(s[0], s[1], f, Mirror(FixedKeys()));
        // The receiver keeps its window across the lengths, so each packet needs an ID of its own.
        uint32_t id = 1;
        // 15, 16 and 17 lie around the block size, where the padding length jumps. 1 is the
        // smallest packet that can be sent in every framing, and 1400 is close to a full-size one.
        for (size_t len : {1u, 15u, 16u, 17u, 1400u}) {
          Bytes ip = Seq(0x45, len, 3);
          auto pkt = tx->writePacket(h, ip, FixedID(id++));
          ASSERT_TRUE(pkt.Ok()) << pkt.Err().Text();
          EXPECT_EQ((*pkt)[0], h.headerByte());
          auto back = rx->readPacket(h, BodyOf(*pkt, h));
          ASSERT_TRUE(back.Ok()) << back.Err().Text();
          // AEAD payloads come back with their padding still on, so only a lower bound on the
          // length holds for all suites; the next check compares the front.
          ASSERT_GE(back->size(), ip.size());
          EXPECT_TRUE(std::equal(ip.begin(), ip.end(), back->begin())) << len;
        }
      }
    }
  }
}

TEST(CodecTest, SuiteAndAuthSelection) {
  struct Case {
    std::string cipher;
    std::string wantErr;  // empty: accepted
    size_t keyBytes;
  } ciphers[] = {
      {"AES-128-CBC", "", 16},
      {"AES-192-CBC", "", 24},
      {"AES-256-CBC", "", 32},
      {"AES-128-GCM", "", 16},
      {"AES-256-GCM", "", 32},
      {"CHACHA20-POLY1305", "", 32},
      {"AES-192-GCM", "unsupported cipher", 0},
      {"aes-256-gcm", "unsupported cipher", 0},
      {"BF-CBC", "unsupported cipher", 0},
      {"", "unsupported cipher", 0},
  };
  for (const auto& c : ciphers) {
    auto s = newDataCipherFromCipherSuite(c.cipher);
    if (c.wantErr.empty()) {
      ASSERT_TRUE(s.Ok()) << c.cipher;
      EXPECT_EQ(s->keySizeBytes(), c.keyBytes);
    } else {
      ASSERT_FALSE(s.Ok()) << c.cipher;
      // The name lookup returns the plain error without detail, while newDataCipher below adds the
      // offending value to the text.
      EXPECT_EQ(s.Err().Text(), c.wantErr);
      EXPECT_TRUE(s.Err().Is(ErrUnsupportedCipher));
    }
  }

  // Each row passes the checks before the one it is meant to fail. 63 is not a multiple of 8; 520
  // is one, but above 512; des has a valid size, so the algorithm is what stops it; ofb gets as
  // far as the mode.
  struct Raw {
    std::string algo;
    int bits;
    std::string mode;
    std::string wantErr;
  } raws[] = {{"aes", 63, "cbc", "invalid key size: 63"},
              {"aes", 520, "gcm", "invalid key size: 520"},
              {"des", 128, "cbc", "unsupported cipher: des"},
              {"aes", 128, "ofb", "unsupported mode: ofb"}};
  for (const auto& r : raws) {
    auto s = newDataCipher(r.algo, r.bits, r.mode);
    ASSERT_FALSE(s.Ok());
    EXPECT_EQ(s.Err().Text(), r.wantErr);
  }

  for (const char* ok : {"SHA1", "sha256", "SHA256", "Sha512"})
    EXPECT_TRUE(hashFromAuth(ok).Ok()) << ok;
  auto bad = hashFromAuth("MD5");
  ASSERT_FALSE(bad.Ok());
  // The message repeats the name as the caller spelled it, not in the lower case used for
  // comparing.
  EXPECT_EQ(bad.Err().Text(), "improperly initialized: no such mac: MD5");
}

// The same text comes from two places. With CBC the buffer already holds room for the packet ID
// and is not empty, so the stub case must be refused by the framing step; unframed GCM is caught
// by writePacket's own empty check.
TEST(CodecTest, RefusedPlaintexts) {
  struct Case {
    const char* cipher;
    const char* compress;
    Bytes ip;
    bool idExhausted;
    std::string wantErr;
  } cases[] = {
      {"AES-256-GCM", "stub", {}, false, "cannot encrypt: nothing to encrypt"},
      {"AES-128-CBC", "stub", {}, false, "cannot encrypt: nothing to encrypt"},
      {"AES-256-GCM", "empty", {}, false, "cannot encrypt: nothing to encrypt"},
      {"AES-256-GCM", "empty", Ip20(), true, "cannot encrypt: bad packet id"},
      {"AES-256-CBC", "lzo-no", Ip20(), true, "cannot encrypt: bad packet id"},
  };
  for (const auto& c : cases) {
    auto tx = MakeCodec(c.cipher, "SHA1", c.compress, FixedKeys());
    // Stands for a counter that has run out. Its own text, "expired key", does not reach the
    // caller; writePacket reports a bad packet id instead.
    PacketIDFn ids =
        c.idExhausted
            ? PacketIDFn([]() -> Result<uint32_t> { return Error::NewError("expired key"); })
            : FixedID(1);
    auto pkt = tx->writePacket({}, c.ip, ids);
    ASSERT_FALSE(pkt.Ok()) << c.cipher << " " << c.compress;
    EXPECT_EQ(pkt.Err().Text(), c.wantErr);
    EXPECT_TRUE(pkt.Err().Is(ErrCannotEncrypt));
  }
  // Without keys nothing is sent.
  auto suite = newDataCipherFromCipherSuite("AES-256-GCM");
  // Never given keys, so both ways have to return an error rather than touch a null pair.
  Codec bare(*suite, HashKind::kSHA1, Compression::kEmpty);
  EXPECT_FALSE(bare.writePacket({}, Ip20(), FixedID(1)).Ok());
  EXPECT_FALSE(bare.readPacket({}, Bytes(40, 1)).Ok());
}

TEST(CodecTest, RefusedDataPackets) {
  WireHeader v1;
  auto gcmTx = MakeCodec("AES-256-GCM", "SHA1", "empty", FixedKeys());
  auto gcmRx = MakeCodec("AES-256-GCM", "SHA1", "empty", Mirror(FixedKeys()));
  auto cbcTx = MakeCodec("AES-256-CBC", "SHA1", "empty", FixedKeys());
  auto cbcRx = MakeCodec("AES-256-CBC", "SHA1", "empty", Mirror(FixedKeys()));

  Bytes gcm = *gcmTx->writePacket(v1, Ip20(), FixedID(1));
  Bytes gcmBadTag = gcm;
  // The tag starts at 1 + 4 = 5, so this damages its third byte.
  gcmBadTag[7] ^= 1;
  Bytes gcmBadCT = gcm;
  gcmBadCT.back() ^= 0x80;
  Bytes cbc = *cbcTx->writePacket(v1, Ip20(), FixedID(1));
  Bytes cbcBadMac = cbc;
  // Without a peer ID the HMAC starts right after the header byte, at index 1.
  cbcBadMac[1] ^= 1;
  Bytes cbcBadIV = cbc;
  cbcBadIV[25] ^= 1;  // inside the IV: covered by the HMAC
  // A broken peer could send a valid HMAC over a malformed body.
  auto resigned = [](Bytes body) {
    // Signs with the sender's HMAC key, which is the receiver's remote key through Mirror. The
    // HMAC is the first 20 bytes of the body and covers all that follows, so it can be rewritten
    // in place.
    const KeyBlock kb = FixedKeys();
    Bytes key(kb.hmacKeyLocal.begin(), kb.hmacKeyLocal.begin() + 20);
    Bytes mac = HmacOnce(HashKind::kSHA1, key, std::span(body).subspan(20));
    std::copy(mac.begin(), mac.end(), body.begin());
    return body;
  };
  // The full body is 20 + 16 + 32 = 68 bytes; leaving off the last one makes the ciphertext 31,
  // which is not a whole number of blocks.
  Bytes cbcPartialBlock = resigned(Bytes(cbc.begin() + 1, cbc.end() - 1));
  // Keeps 36 bytes, exactly HMAC and IV. That passes the length check and so reaches the later
  // test for missing ciphertext.
  Bytes cbcNoCiphertext = resigned(Bytes(cbc.begin() + 1, cbc.begin() + 37));

  // A V2 packet read by a V1 session has the wrong additional data.
  WireHeader v2{kOpcodeDataV2, 0, 9u};
  // Its body is cut at 4, past the peer ID, so the receiver finds packet ID and tag where it
  // expects them and only the additional data is wrong.
  Bytes gcmV2 = *gcmTx->writePacket(v2, Ip20(), FixedID(2));

  struct Case {
    const char* name;
    Codec* rx;
    // A view, so the vectors above must live until the loop has run.
    std::span<const uint8_t> body;
    // Empty where the text is not compared; the error kind in wantIs is checked for all cases.
    std::string wantErr;
    Error wantIs;
  } cases[] = {
      {"empty body", gcmRx.get(), {}, "cannot decrypt: empty payload", ErrCannotDecrypt},
      {"gcm 19 bytes", gcmRx.get(), std::span(gcm).subspan(1, 19),
       "cannot decrypt: too short: 19 bytes", ErrTooShort},
      {"gcm no ciphertext", gcmRx.get(), std::span(gcm).subspan(1, 20),
       "cannot decrypt: nothing to decrypt", ErrCannotDecrypt},
      {"gcm tag flipped", gcmRx.get(), std::span(gcmBadTag).subspan(1), "", ErrCannotDecrypt},
      {"gcm ciphertext flipped", gcmRx.get(), std::span(gcmBadCT).subspan(1), "", ErrCannotDecrypt},
      {"gcm v2 packet in a v1 session", gcmRx.get(), std::span(gcmV2).subspan(4), "",
       ErrCannotDecrypt},
      {"cbc shorter than hmac+iv", cbcRx.get(), std::span(cbc).subspan(1, 35),
       "cannot decrypt: cannot decode: too short (35 bytes)", ErrCannotDecode},
      {"cbc no ciphertext", cbcRx.get(), cbcNoCiphertext, "cannot decrypt: nothing to decrypt",
       ErrCannotDecrypt},
      {"cbc hmac flipped", cbcRx.get(), std::span(cbcBadMac).subspan(1), "cannot decrypt: bad hmac",
       ErrBadHMAC},
      {"cbc iv flipped", cbcRx.get(), std::span(cbcBadIV).subspan(1), "cannot decrypt: bad hmac",
       ErrBadHMAC},
      {"cbc packet of a foreign key", gcmRx.get(), std::span(cbc).subspan(1), "", ErrCannotDecrypt},
      {"cbc partial block", cbcRx.get(), cbcPartialBlock, "", ErrCannotDecrypt},
  };
  // The callbacks capture this vector by reference, so it has to outlive the reads below.
  std::vector<std::string> warnings;
  for (Codec* c : {gcmRx.get(), cbcRx.get()})
    c->warn = [&](const std::string& w) { warnings.push_back(w); };
  for (const auto& c : cases) {
    auto r = c.rx->readPacket(v1, c.body);
    ASSERT_FALSE(r.Ok()) << c.name;
    if (!c.wantErr.empty()) EXPECT_EQ(r.Err().Text(), c.wantErr) << c.name;
    EXPECT_TRUE(r.Err().Is(c.wantIs)) << c.name << ": " << r.Err().Text();
  }
  bool sawGcm = false, sawHmac = false;
  for (const auto& w : warnings) {
    // Comparing rfind with a start of 0 tests for a prefix. The exact wording is pinned here, so a
    // change to the message has to be made in both places.
    sawGcm |= w.rfind("gdm decryption failed: ", 0) == 0;
    // Never the whole expected MAC: it would forge the sender's bytes.
    sawHmac |= w.rfind("expected: ", 0) == 0 && w.find("..., got: ") == 18;
  }
  EXPECT_TRUE(sawGcm);
  EXPECT_TRUE(sawHmac);
  // None of the refused packets moved the replay window: the genuine ones
  // still pass.
  EXPECT_TRUE(gcmRx->readPacket(v1, std::span(gcm).subspan(1)).Ok());
  // Both genuine packets carry ID 1, which could not pass if a refused packet with that ID had
  // been recorded.
  EXPECT_TRUE(cbcRx->readPacket(v1, std::span(cbc).subspan(1)).Ok());
}

TEST(CodecTest, BadFramingFromThePeer) {
  WireHeader v1;
  struct Case {
    const char* cipher;
    const char* rxCompress;
    // The empty payload in the last case can be sent only with CBC, where the packet ID alone
    // still gives something to encrypt; the GCM writer would refuse it.
    Bytes ip;  // sent without framing, so its first byte is the framing byte
    std::string wantErr;
    Error wantIs;
  } cases[] = {
      {"AES-256-GCM",
       "lzo-no",
       {0xFC, 1, 2, 3},
       "bad compression: cannot handle compression fc",
       ErrBadCompression},
      {"AES-256-CBC",
       "stub",
       {0x01, 1, 2},
       "bad compression: cannot handle compression 1",
       ErrBadCompression},
      {"AES-256-CBC", "stub", {0xFB}, "", ErrCannotDecrypt},
      {"AES-256-CBC", "lzo-no", {}, "", ErrCannotDecrypt},
  };
  for (const auto& c : cases) {
    // The sender adds no framing, which lets the case choose the framing byte the receiver sees.
    auto tx = MakeCodec(c.cipher, "SHA1", "empty", FixedKeys());
    auto rx = MakeCodec(c.cipher, "SHA1", c.rxCompress, Mirror(FixedKeys()));
    auto pkt = tx->writePacket(v1, c.ip, FixedID(1));
    ASSERT_TRUE(pkt.Ok()) << pkt.Err().Text();
    auto r = rx->readPacket(v1, std::span(*pkt).subspan(1));
    ASSERT_FALSE(r.Ok()) << c.cipher << " " << c.rxCompress;
    if (!c.wantErr.empty()) EXPECT_EQ(r.Err().Text(), c.wantErr);
    EXPECT_TRUE(r.Err().Is(c.wantIs)) << r.Err().Text();
  }
  // Framing bytes 00 and FA pass the payload through unchanged.
  for (uint8_t fb : {uint8_t{0x00}, kFramingLzoNo}) {
    // CBC returns the exact plaintext without padding, so the result can be compared as a whole:
    // the framing byte is gone and 45 00 remains.
    auto tx = MakeCodec("AES-128-CBC", "SHA1", "empty", FixedKeys());
    auto rx = MakeCodec("AES-128-CBC", "SHA1", "stub", Mirror(FixedKeys()));
    auto pkt = tx->writePacket(v1, Bytes{fb, 0x45, 0x00}, FixedID(1));
    auto r = rx->readPacket(v1, std::span(*pkt).subspan(1));
    ASSERT_TRUE(r.Ok()) << r.Err().Text();
    EXPECT_EQ(*r, (Bytes{0x45, 0x00}));
  }
}

TEST(CodecTest, ReplayWindow) {
  struct Step {
    uint32_t id;
    bool ok;
  };
  // Each case starts a new window, and its steps build on one another. In the far jump, going from
  // 1 to 1000 shifts by 999 and clears all bits, so 999 counts as unseen and passes, while 1 is
  // too far back.
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"increasing", {{1, true}, {2, true}, {10, true}}},
      {"same id twice", {{1, true}, {1, false}}},
      {"reordered inside the window", {{1, true}, {3, true}, {2, true}, {2, false}, {3, false}}},
      {"older than the window", {{100, true}, {37, true}, {36, false}, {5, false}}},
      {"far jump forgets the past", {{1, true}, {1000, true}, {999, true}, {1, false}}},
      {"zero is never valid", {{0, false}, {1, true}}},
  };
  for (const auto& c : cases) {
    ReplayWindow w;
    for (const auto& s : c.steps) {
      Error e = w.Check(s.id);
      EXPECT_EQ(e.Ok(), s.ok) << c.name << " id " << s.id;
      if (!s.ok) EXPECT_TRUE(e.Is(ErrReplayAttack)) << c.name;
    }
  }
  ReplayWindow done;
  // The largest ID is itself accepted; it is what comes after it that fails. ID 5 is far behind
  // the window too, but the expired key is reported before any replay check.
  EXPECT_TRUE(done.Check(0xFFFFFFFFu).Ok());
  EXPECT_TRUE(done.Check(5).Is(ErrExpiredRemoteKey));
}

TEST(CodecTest, ReplayedPacketsAreDroppedInBothModes) {
  WireHeader v1;
  for (const char* cipher : {"AES-256-CBC", "AES-256-GCM"}) {
    auto tx = MakeCodec(cipher, "SHA1", "empty", FixedKeys());
    auto rx = MakeCodec(cipher, "SHA1", "empty", Mirror(FixedKeys()));
    // Both packets are made first and then read in the wrong order. The late ID 1 is one behind 2
    // and still unseen, so it passes once; the second time its bit is set.
    Bytes p1 = *tx->writePacket(v1, Ip20(), FixedID(1));
    Bytes p2 = *tx->writePacket(v1, Ip20(), FixedID(2));
    EXPECT_TRUE(rx->readPacket(v1, std::span(p2).subspan(1)).Ok()) << cipher;
    EXPECT_TRUE(rx->readPacket(v1, std::span(p1).subspan(1)).Ok()) << cipher << ": late packet";
    auto again = rx->readPacket(v1, std::span(p1).subspan(1));
    ASSERT_FALSE(again.Ok()) << cipher;
    // The replay error is returned as it is, without the "cannot decrypt" text that other failures
    // carry.
    EXPECT_EQ(again.Err().Text(), "replay attack");
  }
}

// With the last byte kept, only the bytes before it are padded. So 2 counts as 1 and grows to 16,
// 16 counts as 15 and stays at 16, and 17 counts as 16 and takes a whole block to reach 32.
TEST(CodecTest, Padding) {
  struct Case {
    size_t len;
    bool keepLast;
    size_t wantLen;
  } cases[] = {{1, false, 16}, {15, false, 16}, {16, false, 32}, {17, false, 32},
               {2, true, 16},  {16, true, 16},  {17, true, 32}};
  for (const auto& c : cases) {
    Bytes b = Seq(1, c.len);
    auto p = doPadding(b, c.keepLast);
    ASSERT_TRUE(p.Ok());
    EXPECT_EQ(p->size(), c.wantLen) << c.len << " " << c.keepLast;
    // With the last byte kept, the end holds that byte instead of the padding length. Otherwise it
    // is the number of bytes added, such as 1 for 15 and 16 for 16.
    if (c.keepLast)
      EXPECT_EQ(p->back(), b.back());
    else
      EXPECT_EQ(p->back(), c.wantLen - c.len);
  }
  // 16 bytes with the last kept: the 15 before it take one padding byte,
  // which the moved byte overwrites.
  Bytes b = Seq(1, 16);
  EXPECT_EQ(*doPadding(b, true), b);
  auto empty = doPadding({}, false);
  ASSERT_FALSE(empty.Ok());
  EXPECT_EQ(empty.Err().Text(), "padding error: nothing to pad");
}

}  // namespace
}  // namespace engine::datachannel
