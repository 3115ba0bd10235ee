/*
 * Compares the byte utilities with exact bytes and exact error texts, so a changed message fails
 * here just like a changed encoding. Tables of named cases cover most error paths, and encoders
 * are checked again by feeding their output to the matching decoder. The random source is the one
 * piece of shared state: tests replace it inside an inner scope, and leaving the scope puts the
 * earlier one back. The integer test depends on its order, because each read moves the cursor the
 * next read starts from.
 */
#include "core/engine/bytesx/bytesx.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace engine::bytesx {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(GenRandomBytesTest, DrawsFromTheReplaceableSource) {
  auto a = GenRandomBytes(32);
  auto b = GenRandomBytes(32);
  ASSERT_TRUE(a.Ok());
  ASSERT_TRUE(b.Ok());
  EXPECT_EQ(a->size(), 32u);
  // Two honest draws of 32 bytes coincide with a chance of 1 in 2^256, so equality would mean the
  // source repeats itself.
  EXPECT_NE(*a, *b);

  {
    // Each byte is its own index, which makes the expected result known: 3 bytes give 0, 1, 2.
    ScopedRandomSource fixed([](std::span<uint8_t> out) {
      for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i);
      return Error();
    });
    EXPECT_EQ(*GenRandomBytes(3), (Bytes{0, 1, 2}));
  }
  const Error broken = Error::NewError("entropy gone");
  {
    // The lambda holds a reference to the error, which is declared outside this scope and so
    // outlives the replaced source.
    ScopedRandomSource failing([&](std::span<uint8_t>) { return broken; });
    auto r = GenRandomBytes(8);
    ASSERT_FALSE(r.Ok());
    EXPECT_TRUE(r.Err().Is(broken));  // returned as is
    EXPECT_EQ(r.Err().Text(), "entropy gone");
  }
  EXPECT_TRUE(GenRandomBytes(8).Ok());  // default restored
}

TEST(OptionStringTest, Encode) {
  // The length counts the terminator, so even an empty string declares 1.
  EXPECT_EQ(*EncodeOptionStringToBytes(""), (Bytes{0x00, 0x01, 0x00}));
  EXPECT_EQ(*EncodeOptionStringToBytes("abc"), (Bytes{0x00, 0x04, 'a', 'b', 'c', 0x00}));

  // 65534 characters plus the terminator make 65535 (0xFFFF), the largest value two bytes can
  // hold. The whole encoding is 2 + 65534 + 1 = 65537 bytes.
  auto max = EncodeOptionStringToBytes(std::string(65534, 'x'));
  ASSERT_TRUE(max.Ok());
  EXPECT_EQ(max->size(), 65537u);
  EXPECT_EQ((*max)[0], 0xFF);
  EXPECT_EQ((*max)[1], 0xFF);

  // One more character would need a declared length of 65536, which no longer fits in two bytes.
  auto tooLarge = EncodeOptionStringToBytes(std::string(65535, 'x'));
  ASSERT_FALSE(tooLarge.Ok());
  EXPECT_TRUE(tooLarge.Err().Is(ErrEncodeOption));
  EXPECT_EQ(tooLarge.Err().Text(), "can't encode option:string too large");
}

TEST(OptionStringTest, Decode) {
  struct Case {
    const char* name;
    Bytes in;
    std::string want;     // when ok
    std::string wantErr;  // full text when failing
  };
  // The count in "got 2, expected 5" leaves out the two length bytes: four bytes of input carry
  // two of content. A declared length of 0 is refused because it leaves no room for the
  // terminator.
  const Case cases[] = {
      {"trailing fields accepted", {0x00, 0x04, 'a', 'b', 'c', 0x00, 0x00, 0x00}, "abc", ""},
      {"just the terminator", {0x00, 0x01, 0x00}, "", ""},
      {"missing terminator",
       {0x00, 0x04, 'a', 'b', 'c', 'A'},
       "",
       "can't decode option: missing trailing \\0"},
      {"empty", {}, "", "can't decode option: expected at least two bytes"},
      {"one byte", {0x00}, "", "can't decode option: expected at least two bytes"},
      {"shorter than declared",
       {0x00, 0x05, 'a', 0x00},
       "",
       "can't decode option: got 2, expected 5"},
      {"declared zero",
       {0x00, 0x00, 'a'},
       "",
       "can't decode option: zero length encoded option is not possible: we need at least "
       "one byte for the trailing \\0"},
      {"nothing after length",
       {0x00, 0x00},
       "",
       "can't decode option: zero length encoded option is not possible: we need at least "
       "one byte for the trailing \\0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = DecodeOptionStringFromBytes(c.in);
    if (c.wantErr.empty()) {
      ASSERT_TRUE(r.Ok()) << r.Err().Text();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r.Ok());
      EXPECT_TRUE(r.Err().Is(ErrDecodeOption));
      EXPECT_EQ(r.Err().Text(), c.wantErr);
    }
  }
}

TEST(OptionStringTest, RoundTrip) {
  // The 1000-character string declares 1001 (0x03E9), so both length bytes are non-zero and a
  // swapped order would show.
  for (std::string s : {std::string(), std::string("V4,dev-type tun"), std::string(1000, 'z')}) {
    auto enc = EncodeOptionStringToBytes(s);
    ASSERT_TRUE(enc.Ok());
    EXPECT_EQ(*DecodeOptionStringFromBytes(*enc), s);
  }
}

TEST(PKCS7Test, Pad) {
  struct Case {
    size_t len;
    int block;
    uint8_t pad;
  };
  // The padding is block - len % block: 17 bytes at block 16 need 16 - 1 = 15. A length that is
  // already a multiple gets a full extra block, so that unpadding can always read a count from the
  // last byte.
  for (Case c : {Case{0, 16, 16}, Case{1, 16, 15}, Case{15, 16, 1}, Case{16, 16, 16},
                 Case{17, 16, 15}, Case{3, 255, 252}}) {
    SCOPED_TRACE(testing::Message() << c.len << "/" << c.block);
    Bytes in(c.len, 0xAB);
    auto r = BytesPadPKCS7(in, c.block);
    ASSERT_TRUE(r.Ok());
    ASSERT_EQ(r->size(), c.len + c.pad);
    EXPECT_EQ(r->size() % static_cast<size_t>(c.block), 0u);
    EXPECT_TRUE(std::equal(in.begin(), in.end(), r->begin()));
    for (size_t i = c.len; i < r->size(); ++i) ASSERT_EQ((*r)[i], c.pad);
    auto back = BytesUnpadPKCS7(*r, c.block);
    ASSERT_TRUE(back.Ok());
    EXPECT_EQ(*back, in);
  }
  // One byte at block 256 would need 255 bytes of padding, which still fits a byte, so it is the
  // block size itself that is refused.
  auto big = BytesPadPKCS7(Bytes{1}, 256);
  ASSERT_FALSE(big.Ok());
  EXPECT_TRUE(big.Err().Is(ErrPaddingPKCS7));
  EXPECT_EQ(big.Err().Text(), "PKCS#7 padding error");
}

TEST(PKCS7Test, UnpadErrors) {
  struct Case {
    const char* name;
    Bytes in;
    int block;
    std::string wantErr;
  };
  Bytes sixteen(16, 0);
  // Works on a copy, so a case cannot change the buffer of another.
  auto withLast = [&](uint8_t v) {
    Bytes b = sixteen;
    b.back() = v;
    return b;
  };
  // With a block size of zero or below, a pad of 1 is already larger than the block, hence the
  // shared message. In the last case 9 passes the block check (9 <= 16) and fails only against the
  // 3 bytes present.
  const Case cases[] = {
      {"block too large", withLast(1), 256, "PKCS#7 unpadding error: blockSize too large"},
      {"empty", {}, 16, "PKCS#7 unpadding error: passed empty buffer"},
      {"zero pad", withLast(0), 16, "PKCS#7 unpadding error: padding size cannot be zero"},
      {"pad above block", withLast(17), 16,
       "PKCS#7 unpadding error: padding size cannot be larger than blockSize"},
      {"block size zero", withLast(1), 0,
       "PKCS#7 unpadding error: padding size cannot be larger than blockSize"},
      {"negative block size", withLast(1), -16,
       "PKCS#7 unpadding error: padding size cannot be larger than blockSize"},
      {"pad beyond buffer", Bytes{1, 2, 9}, 16,
       "PKCS#7 unpadding error: padding size cannot be larger than buffer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = BytesUnpadPKCS7(c.in, c.block);
    ASSERT_FALSE(r.Ok());
    EXPECT_TRUE(r.Err().Is(ErrUnpaddingPKCS7));
    EXPECT_EQ(r.Err().Text(), c.wantErr);
  }
  // Pad byte values other than the last are not checked.
  Bytes loose = withLast(3);
  // The last byte says 3 while the two before it are 0; 16 - 3 = 13 bytes remain.
  EXPECT_EQ(BytesUnpadPKCS7(loose, 16)->size(), 13u);
}

TEST(PKCS7DeathTest, NonPositiveBlockSizeStops) {
  // The statement runs in a child process, and the pattern is matched against what that process
  // writes to stderr before it dies.
  EXPECT_DEATH((void)BytesPadPKCS7(Bytes{1}, 0), "blocksize cannot be negative or zero");
  EXPECT_DEATH((void)BytesPadPKCS7(Bytes{1}, -16), "blocksize cannot be negative or zero");
}

TEST(IntegersTest, BigEndian) {
  Bytes out;
  WriteUint32(out, 0x01020304);
  WriteUint24(out, 0xAABBCCDD);  // only the low 24 bits
  WriteUint16(out, 0x0506);
  EXPECT_EQ(out, (Bytes{1, 2, 3, 4, 0xBB, 0xCC, 0xDD, 5, 6}));

  uint8_t fixed[7] = {};
  PutUint32(fixed, 0x01020304);
  PutUint24(fixed + 4, 0xAABBCCDD);
  EXPECT_EQ(Bytes(fixed, fixed + 7), (Bytes{1, 2, 3, 4, 0xBB, 0xCC, 0xDD}));
  // Starts at an odd offset across two written values: 04 from the first, then BB CC DD.
  EXPECT_EQ(GetUint32(fixed + 3), 0x04BBCCDDu);
  EXPECT_EQ(GetUint16(fixed + 5), 0xCCDD);

  Reader r(out);
  EXPECT_EQ(*ReadUint32(r), 0x01020304u);
  auto partial = ReadUint32(r);  // 5 bytes left, then 1
  ASSERT_TRUE(partial.Ok());
  EXPECT_EQ(*partial, 0xBBCCDD05u);
  // One byte is left, so the read fails as partial and moves the cursor to the end. That is why
  // the next read reports plain EOF.
  auto short1 = ReadUint32(r);
  ASSERT_FALSE(short1.Ok());
  EXPECT_TRUE(short1.Err().Is(ErrUnexpectedEOF));
  EXPECT_EQ(short1.Err().Text(), "unexpected EOF");
  auto empty = ReadUint32(r);
  ASSERT_FALSE(empty.Ok());
  EXPECT_EQ(empty.Err().Text(), "EOF");
  EXPECT_FALSE(r.ReadByte().Ok());
}

TEST(AppendQuotedTest, Json) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"plain", "abc", "\"abc\""},
      {"quote and backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
      {"newline tab return", "a\nb\tc\rd", "\"a\\nb\\tc\\rd\""},
      {"other controls", std::string("\x01\x1f\b\f", 4), "\"\\u0001\\u001f\\u0008\\u000c\""},
      {"nul", std::string("a\0b", 3), "\"a\\u0000b\""},
      {"html characters", "<a&b>", "\"\\u003ca\\u0026b\\u003e\""},
      {"line and paragraph separators", "x\xE2\x80\xA8y\xE2\x80\xA9z", "\"x\\u2028y\\u2029z\""},
      {"valid multibyte kept", "\xE4\xB8\xAD\xF0\x9F\x98\x80\xC3\xA9",
       "\"\xE4\xB8\xAD\xF0\x9F\x98\x80\xC3\xA9\""},
      {"lone continuation byte",
       "a\x80"
       "b",
       "\"a\\ufffdb\""},
      {"truncated sequence at end", "a\xE4\xB8", "\"a\\ufffd\\ufffd\""},
      {"overlong slash", "\xC0\xAF", "\"\\ufffd\\ufffd\""},
      {"surrogate half", "\xED\xA0\x80", "\"\\ufffd\\ufffd\\ufffd\""},
      {"past U+10FFFF", "\xF4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},
      {"invalid lead bytes", "\xFF\xFE", "\"\\ufffd\\ufffd\""},
      {"DEL passes", "\x7f", "\"\x7f\""},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendQuoted(out, c.in, QuoteStyle::kJson);
    EXPECT_EQ(out, c.want) << c.name;
  }
}

TEST(AppendQuotedTest, Text) {
  EXPECT_EQ(Quote("10.8.0.x"), "\"10.8.0.x\"");
  EXPECT_EQ(Quote("a\"b\\c\nd\x01"), "\"a\\\"b\\\\c\\nd\\x01\"");
  // The text style does not check UTF-8, so the lone 0xFF passes through, where the JSON style
  // would replace it.
  EXPECT_EQ(Quote("\x7f\xc3\xa9\xff"), "\"\\x7f\xc3\xa9\xff\"");  // bytes from 0x80 as they are
}

TEST(HexTest, LowerCaseTwoDigitsAByte) {
  EXPECT_EQ(Hex(Bytes{}), "");
  // 0x00 and 0x0f show that the leading zero of a byte is kept.
  EXPECT_EQ(Hex(Bytes{0x00, 0x0f, 0xa5, 0xff}), "000fa5ff");
}

}  // namespace
}  // namespace engine::bytesx
