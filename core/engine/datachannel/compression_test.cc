/*
 * Tests the option mapping, the framing of outgoing packets and the unframing of incoming ones.
 * The last two are table-driven: a row gives a mode and bytes, and a loop runs it under a trace
 * carrying the row's name. Outgoing rows are also unframed again to prove the round trip. Incoming
 * rows take compressed payloads from Framed, or spell out broken ones by hand, and expect either a
 * packet or an error.
 */
#include "core/engine/datachannel/compression.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/engine/datachannel/compressors_test.h"
#include "core/engine/datachannel/errors.h"

namespace engine::datachannel {
namespace {

using Bytes = std::vector<uint8_t>;

// Joins byte strings, so that a case can put literal framing bytes in front of a generated packet.
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// An IPv4-looking packet of `n` bytes that compresses well.
Bytes Packet(size_t n) {
  Bytes b(n);
  // The text is 15 characters long, so the modulo repeats it without reaching the terminator.
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>("velmora tunnel "[i % 15]);
  // 0x45 is IPv4 with a five-word header. It also differs from the V2 indicator 0x50, so V2 leaves
  // these packets unframed.
  if (n > 0) b[0] = 0x45;
  return b;
}

using testing_compressors::Framed;

TEST(CompressionTest, OptionValues) {
  // Neither "empty" nor "" is matched by name; both reach the fallback that unknown values get.
  const std::pair<const char*, Compression> cases[] = {
      {"empty", Compression::kEmpty}, {"", Compression::kEmpty},       {"stub", Compression::kStub},
      {"lz4", Compression::kStub},    {"lzo-no", Compression::kLzoNo}, {"lzo", Compression::kLzoNo},
      {"stub-v2", Compression::kV2},  {"lz4-v2", Compression::kV2},
  };
  for (const auto& [option, want] : cases) EXPECT_EQ(compressionFromOption(option), want) << option;
}

// Our own packets: a framing byte at most, never compressed.
TEST(CompressionTest, FramingOfWhatWeSend) {
  // Three different bytes, so that a lost or misplaced one shows in the comparison.
  const Bytes ip = {0x45, 0x00, 0x01};
  struct Case {
    const char* name;
    Compression c;
    Bytes ip;
    Bytes want;
  } cases[] = {
      {"none", Compression::kEmpty, ip, ip},
      {"stub moves the first byte to the end", Compression::kStub, ip, {0xFB, 0x00, 0x01, 0x45}},
      {"comp-lzo", Compression::kLzoNo, ip, {0xFA, 0x45, 0x00, 0x01}},
      {"v2 leaves an IP packet alone", Compression::kV2, ip, ip},
      {"v2 escapes the indicator", Compression::kV2, {0x50, 0x01}, {0x50, 0x00, 0x50, 0x01}},
      {"compressible data stays as it is", Compression::kLzoNo, Packet(600),
       Cat({{0xFA}, Packet(600)})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh for each case, because frameIPPacket appends and would otherwise add to the previous
    // result.
    Bytes out;
    ASSERT_FALSE(frameIPPacket(c.c, c.ip, out));
    EXPECT_EQ(out, c.want);
    // unframeIPPacket takes its payload by value, so out is copied here and keeps its framing.
    auto back = unframeIPPacket(c.c, out, kDefaultTunnelMTU);
    ASSERT_TRUE(back.Ok()) << back.Err().Text();
    EXPECT_EQ(*back, c.ip);
  }
  // Kept out of the table, whose loop expects framing to succeed. The stub has no first byte to
  // move in an empty packet.
  Bytes out;
  EXPECT_TRUE(frameIPPacket(Compression::kStub, {}, out).Is(ErrCannotEncrypt));
}

// The server's packets, compressed or not, well formed or not.
TEST(CompressionTest, WhatTheServerSends) {
  const Bytes ip = Packet(1400);
  // One byte over kDefaultTunnelMTU; together with the 1500-byte case it pins the limit from both
  // sides.
  const Bytes big = Packet(1501);
  // Both truncated payloads start out valid and lose their tail, so the framing is still
  // recognised and the failure has to come from the decompressor.
  Bytes truncatedLZO = Framed(kFramingLZO, ip);
  truncatedLZO.resize(truncatedLZO.size() / 2);
  Bytes truncatedLZ4 = Framed(kFramingV2, ip);
  truncatedLZ4.resize(truncatedLZ4.size() - 3);
  // A row expects success when `is` is null and then uses want and decompressed; otherwise it uses
  // `is` and, if not empty, err. Some rows pair a framing byte with another mode: LZO under kStub
  // must still decode, while under kEmpty a leading 0x66 is ordinary data and stays.
  struct Case {
    const char* name;
    Compression c;
    Bytes plain;
    Bytes want;       // when it passes
    std::string err;  // when it is dropped: the error's text
    const Error* is;  // and its sentinel
    bool decompressed;
  } cases[] = {
      {"v1 lzo", Compression::kLzoNo, Framed(kFramingLZO, ip), ip, "", nullptr, true},
      {"v1 lzo under a stub framing", Compression::kStub, Framed(kFramingLZO, ip), ip, "", nullptr,
       true},
      {"v1 lz4, swapped", Compression::kStub, Framed(kFramingLZ4, ip), ip, "", nullptr, true},
      {"v1 uncompressed", Compression::kLzoNo, Cat({{kFramingLzoNo}, ip}), ip, "", nullptr, false},
      {"v1 framing byte zero", Compression::kStub, Cat({{0x00}, ip}), ip, "", nullptr, false},
      {"v2 lz4", Compression::kV2, Framed(kFramingV2, ip), ip, "", nullptr, true},
      {"v2 escaped", Compression::kV2, Cat({{kFramingV2, kFramingV2None}, ip}), ip, "", nullptr,
       false},
      {"v2 plain", Compression::kV2, ip, ip, "", nullptr, false},
      {"no framing keeps a framing byte", Compression::kEmpty, Cat({{kFramingLZO}, ip}),
       Cat({{kFramingLZO}, ip}), "", nullptr, false},
      {"exactly the MTU", Compression::kLzoNo, Framed(kFramingLZO, Packet(1500)), Packet(1500), "",
       nullptr, true},

      {"lzo over the MTU",
       Compression::kLzoNo,
       Framed(kFramingLZO, big),
       {},
       "bad compression: lzo: does not decompress within 1500 bytes",
       &ErrBadCompression,
       false},
      {"lz4 over the MTU",
       Compression::kV2,
       Framed(kFramingV2, big),
       {},
       "bad compression: lz4: does not decompress within 1500 bytes",
       &ErrBadCompression,
       false},
      {"v1 lz4 over the MTU",
       Compression::kStub,
       Framed(kFramingLZ4, big),
       {},
       "bad compression: lz4: does not decompress within 1500 bytes",
       &ErrBadCompression,
       false},
      {"lzo cut short", Compression::kLzoNo, truncatedLZO, {}, "", &ErrBadCompression, false},
      {"lz4 cut short", Compression::kV2, truncatedLZ4, {}, "", &ErrBadCompression, false},
      {"lzo garbage",
       Compression::kLzoNo,
       {kFramingLZO, 0xFF, 0xFF, 0xFF, 0x00},
       {},
       "",
       &ErrBadCompression,
       false},
      {"lzo nothing",
       Compression::kLzoNo,
       {kFramingLZO},
       {},
       "bad compression: lzo: empty payload",
       &ErrBadCompression,
       false},
      {"lz4 of nothing",
       Compression::kV2,
       {kFramingV2, kFramingV2LZ4, 0x00},
       {},
       "bad compression: lz4: decompresses to nothing",
       &ErrBadCompression,
       false},
      {"lz4 garbage",
       Compression::kV2,
       {kFramingV2, kFramingV2LZ4, 0xF0, 0x01},
       {},
       "",
       &ErrBadCompression,
       false},
      {"v1 lz4 alone", Compression::kStub, {kFramingLZ4}, {}, "", &ErrCannotDecrypt, false},
      {"v2 indicator alone", Compression::kV2, {kFramingV2}, {}, "", &ErrCannotDecrypt, false},
      {"v2 unknown algorithm",
       Compression::kV2,
       {kFramingV2, 0x02, 0x45},
       {},
       "bad compression: cannot handle compression 50 2",
       &ErrBadCompression,
       false},
      {"v1 unknown framing byte",
       Compression::kLzoNo,
       {0xFC, 0x45},
       {},
       "bad compression: cannot handle compression fc",
       &ErrBadCompression,
       false},
      {"v1 empty", Compression::kLzoNo, {}, {}, "", &ErrCannotDecrypt, false},
  };
  // The failing rows separate two sentinels. A lone 0x69 or 0x50 is too short for its framing and
  // gives ErrCannotDecrypt, whereas a lone 0x66 reaches the LZO decoder and gives
  // ErrBadCompression.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts as the opposite of the expected value, so a call that never wrote the flag would fail
    // the check below.
    bool decompressed = !c.decompressed;
    auto r = unframeIPPacket(c.c, c.plain, kDefaultTunnelMTU, &decompressed);
    if (!c.is) {
      ASSERT_TRUE(r.Ok()) << r.Err().Text();
      EXPECT_EQ(*r, c.want);
      EXPECT_EQ(decompressed, c.decompressed);
      // A successful result has no error to inspect, so the checks below are skipped.
      continue;
    }
    // A failed ASSERT leaves the whole test, so later rows do not run; the trace names the row
    // that stopped it.
    ASSERT_FALSE(r.Ok());
    EXPECT_TRUE(r.Err().Is(*c.is)) << r.Err().Text();
    // Rows without a text, such as the truncated and garbage payloads, are held only to the
    // sentinel; an LZO failure, for one, carries the library's own result code in its message.
    if (!c.err.empty()) EXPECT_EQ(r.Err().Text(), c.err);
  }
}

}  // namespace
}  // namespace engine::datachannel
