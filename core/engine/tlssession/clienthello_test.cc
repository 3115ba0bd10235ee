/*
 * Checks the recorded ClientHello at three levels: the template parses into the expected fields,
 * those fields yield the expected OpenSSL settings, and a real client handshake puts matching
 * bytes on the wire. ExpectTemplateFields is shared by the template test and the wire test, so
 * both are held to the same list. Other tests feed altered fields and damaged bytes to the
 * derivation and the parser, which must refuse them. FirstFlight supplies the live bytes by
 * running a handshake in a thread against in-memory queues.
 */
#include "core/engine/tlssession/clienthello.h"

#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "core/engine/model/logger.h"
#include "core/engine/tlssession/tls.h"

namespace engine::tlssession {
namespace {

// Parses afresh on every call, so a test may modify its copy freely. EXPECT is used because
// gtest's ASSERT macros can't appear in a function that returns a value.
ClientHelloFields Template() {
  auto raw = DecodeHex(kClientHelloTemplateHex);
  EXPECT_TRUE(raw.Ok());
  auto hello = ParseClientHelloRecord(*raw);
  EXPECT_TRUE(hello.Ok()) << hello.Err().Text();
  return *hello;
}

// The recorded fingerprint, element by element.
void ExpectTemplateFields(const ClientHelloFields& s) {
  EXPECT_EQ(s.recordType, 0x16);
  EXPECT_EQ(s.recordVersion, 0x0301);
  EXPECT_EQ(s.recordLength, 0x0114);
  EXPECT_EQ(s.handshakeType, 1);
  // The four added bytes are the handshake type and its three-byte length: 272 + 4 = 276, the
  // record length.
  EXPECT_EQ(s.handshakeLength + 4, 276u);
  EXPECT_EQ(s.legacyVersion, 0x0303);
  EXPECT_EQ(s.random.size(), 32u);
  EXPECT_EQ(s.sessionID.size(), 32u);
  EXPECT_EQ(
      s.cipherSuites,
      (std::vector<uint16_t>{0x1302, 0x1303, 0x1301, 0xC02C, 0xC030, 0x009F, 0xCCA9, 0xCCA8, 0xCCAA,
                             0xC02B, 0xC02F, 0x009E, 0xC024, 0xC028, 0x006B, 0xC023, 0xC027, 0x0067,
                             0xC00A, 0xC014, 0x0039, 0xC009, 0xC013, 0x0033, 0x00FF}));
  EXPECT_EQ(s.compressionMethods, std::vector<uint8_t>{0});
  std::vector<uint16_t> types;
  for (const auto& e : s.extensions) types.push_back(e.type);
  EXPECT_EQ(types, (std::vector<uint16_t>{11, 10, 22, 23, 13, 43, 45, 51}));
  EXPECT_EQ(s.ECPointFormats(), (std::vector<uint8_t>{0, 1, 2}));
  EXPECT_EQ(s.SupportedGroups(), (std::vector<uint16_t>{0x001D, 0x0017, 0x001E, 0x0019, 0x0018,
                                                        0x0100, 0x0101, 0x0102, 0x0103, 0x0104}));
  // The pointer is tested first, so an absent extension fails the check instead of crashing the
  // test.
  EXPECT_TRUE(s.Extension(22) && s.Extension(22)->data.empty());
  EXPECT_TRUE(s.Extension(23) && s.Extension(23)->data.empty());
  EXPECT_EQ(s.SignatureAlgorithms(),
            (std::vector<uint16_t>{0x0403, 0x0503, 0x0603, 0x0807, 0x0808, 0x0809, 0x080A,
                                   0x080B, 0x0804, 0x0805, 0x0806, 0x0401, 0x0501, 0x0601,
                                   0x0303, 0x0301, 0x0302, 0x0402, 0x0502, 0x0602}));
  EXPECT_EQ(s.SupportedVersions(), (std::vector<uint16_t>{0x0304, 0x0303, 0x0302, 0x0301}));
  EXPECT_EQ(s.PSKKeyExchangeModes(), std::vector<uint8_t>{1});
  EXPECT_EQ(s.KeyShareGroups(), std::vector<uint16_t>{0x001D});
  EXPECT_EQ(s.Extension(0), nullptr) << "no server_name";
  EXPECT_EQ(s.Extension(21), nullptr) << "no padding";
}

TEST(ClientHelloTemplate, HoldsTheRecordedFields) { ExpectTemplateFields(Template()); }

TEST(ClientHelloTemplate, DerivesOpenSSLSettings) {
  auto s = DeriveOpenSSLSettings(Template());
  ASSERT_TRUE(s.Ok()) << s.Err().Text();
  // The names follow the order on the wire, 0x1302, 0x1303, 0x1301, not the numeric order of the
  // lookup table.
  EXPECT_EQ(s->tls13Suites,
            "TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256");
  EXPECT_EQ(s->groups,
            "X25519:P-256:X448:P-521:P-384:ffdhe2048:ffdhe3072:ffdhe4096:ffdhe6144:ffdhe8192");
  EXPECT_EQ(s->minVersion, 0x0301);
  EXPECT_EQ(s->maxVersion, 0x0304);
}

TEST(ClientHelloTemplate, UnreproducibleElementsAreRefused) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas below capture nothing.
    void (*mutate)(ClientHelloFields&);
  } cases[] = {
      {"extra extension",
       [](ClientHelloFields& s) {
         s.extensions.push_back({0xFF01, {0}});
       }},
      {"server name",
       [](ClientHelloFields& s) {
         s.extensions.insert(s.extensions.begin(), {0, {}});
       }},
      {"unknown suite",
       [](ClientHelloFields& s) { s.cipherSuites.insert(s.cipherSuites.begin() + 3, 0x1234); }},
      {"no SCSV", [](ClientHelloFields& s) { s.cipherSuites.pop_back(); }},
      {"compression",
       [](ClientHelloFields& s) {
         s.compressionMethods = {1, 0};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy per case keeps one mutation from hiding the effect of the next.
    auto hello = Template();
    c.mutate(hello);
    EXPECT_FALSE(DeriveOpenSSLSettings(hello).Ok());
  }
}

TEST(ClientHelloParser, TruncatedOrCorruptInputIsAnError) {
  auto raw = *DecodeHex(kClientHelloTemplateHex);
  // Prefixes of 0 to 4 bytes fail on the record header. From 5 bytes on, the header still promises
  // 276 bytes but only n - 5 remain, so the length comparison fails; at n = 280 that is 275
  // against 276.
  for (size_t n = 0; n < raw.size(); ++n) {
    auto cut = std::vector<uint8_t>(raw.begin(), raw.begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_FALSE(ParseClientHelloRecord(cut).Ok()) << n;
  }
  auto wrongType = raw;
  wrongType[0] = 0x17;
  EXPECT_FALSE(ParseClientHelloRecord(wrongType).Ok());
  auto longExt = raw;
  // This is the high byte of the length, so the claim becomes at least 65280 bytes. The outer
  // lengths still agree, which takes the parser as far as its extension loop.
  longExt[raw.size() - 40] = 0xFF;  // key_share length runs past the end
  EXPECT_FALSE(ParseClientHelloRecord(longExt).Ok());
  // The first string has an even length and a bad digit, the second good digits and an odd length,
  // so the two reach different checks in DecodeHex.
  EXPECT_FALSE(DecodeHex("0g").Ok());
  EXPECT_FALSE(DecodeHex("abc").Ok());
}

// The first flight the client really produces.
std::vector<uint8_t> FirstFlight() {
  model::NullLogger log;
  auto down = std::make_shared<ByteQueue>(1);
  auto up = std::make_shared<ByteQueue>(0);
  TlsBio bio(down, up, log);
  auto cfg = initTLS(std::make_shared<CertConfig>());
  EXPECT_TRUE(cfg.Ok());
  auto client = parrotTLSFactory(bio, **cfg);
  EXPECT_TRUE(client.Ok()) << client.Err().Text();
  // The handshake runs in its own thread because no server answers it and it would block this one.
  // Its result is ignored, since it can't complete. The lambda captures client by reference, so
  // the thread must be joined before this function returns.
  std::thread t([&] { (void)(*client)->Handshake(); });
  auto flight = down->Recv();
  // Close comes after Recv, so the flight is already captured, and before join, so that the
  // waiting handshake can end. Swapping Close and join could hang the test.
  bio.Close();
  t.join();
  return flight.value_or(std::vector<uint8_t>{});
}

TEST(ClientHelloOnTheWire, MatchesTheTemplateElementByElement) {
  auto flight = FirstFlight();
  ASSERT_EQ(flight.size(), 5u + 276u);
  EXPECT_EQ(std::vector<uint8_t>(flight.begin(), flight.begin() + 5),
            (std::vector<uint8_t>{0x16, 3, 1, 1, 0x14}));
  auto hello = ParseClientHelloRecord(flight);
  ASSERT_TRUE(hello.Ok()) << hello.Err().Text();
  ExpectTemplateFields(*hello);
  // Everything but random, session ID and key share is byte-identical.
  auto tmpl = Template();
  // Pairing by index works because ExpectTemplateFields has already compared the extension types
  // in order. Type 51 is skipped for its fresh key, and only its size is compared below.
  for (size_t i = 0; i < tmpl.extensions.size(); ++i) {
    if (tmpl.extensions[i].type == 51) continue;
    EXPECT_EQ(hello->extensions[i].data, tmpl.extensions[i].data) << tmpl.extensions[i].type;
  }
  EXPECT_EQ(hello->Extension(51)->data.size(), tmpl.Extension(51)->data.size());
}

TEST(ClientHelloOnTheWire, RandomSessionAndShareAreFreshPerConnection) {
  // The flight is a temporary that is gone after this statement. The parsed result stays valid
  // because the parser copies the fields into its own vectors.
  auto a = ParseClientHelloRecord(FirstFlight());
  auto b = ParseClientHelloRecord(FirstFlight());
  ASSERT_TRUE(a.Ok() && b.Ok());
  EXPECT_NE(a->random, b->random);
  EXPECT_NE(a->sessionID, b->sessionID);
  EXPECT_NE(a->Extension(51)->data, b->Extension(51)->data);
}

}  // namespace
}  // namespace engine::tlssession
