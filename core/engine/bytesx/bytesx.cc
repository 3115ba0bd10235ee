/*
 * Byte-level helpers: random bytes from a replaceable source, length-prefixed option strings,
 * PKCS#7 padding, a forward-only reader, big-endian integers, and hex and quoted text. Failures
 * come back as Error values built from the constants below, except for a non-positive block size
 * in padding, which is asserted. The random source is the one piece of shared mutable state, and a
 * mutex guards it. The integer readers go through Reader::ReadN and so share its end-of-input
 * rules.
 */
#include "core/engine/bytesx/bytesx.h"

#include <mutex>

#include <openssl/err.h>
#include <openssl/rand.h>

#include "core/engine/runtimex/runtimex.h"

namespace engine::bytesx {

const Error ErrEncodeOption = Error::NewError("can't encode option");
const Error ErrDecodeOption = Error::NewError("can't decode option");
const Error ErrPaddingPKCS7 = Error::NewError("PKCS#7 padding error");
const Error ErrUnpaddingPKCS7 = Error::NewError("PKCS#7 unpadding error");
// ErrEOF means nothing was left to read; ErrUnexpectedEOF means some bytes were left, but fewer
// than asked for.
const Error ErrEOF = Error::NewError("EOF");
const Error ErrUnexpectedEOF = Error::NewError("unexpected EOF");

namespace {

Error OpenSSLRandom(std::span<uint8_t> out) {
  // RAND_bytes takes an int length; draw large requests in pieces.
  constexpr size_t kChunk = 1 << 20;
  // A request for 2,500,000 bytes is drawn as 1,048,576, 1,048,576 and 402,848. An empty span
  // makes no call and succeeds.
  for (size_t off = 0; off < out.size(); off += kChunk) {
    size_t n = std::min(kChunk, out.size() - off);
    if (RAND_bytes(out.data() + off, static_cast<int>(n)) != 1) {
      char buf[256];
      ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
      return Error::NewError(std::string("crypto/rand: ") + buf);
    }
  }
  return {};
}

std::mutex randomMu;
// Returns a reference to the shared source, so callers hold randomMu for as long as they use it.
RandomSource& CurrentSource() {
  static RandomSource src = OpenSSLRandom;
  return src;
}

}  // namespace

// Returns the previous source so that the caller can put it back later. An empty function selects
// OpenSSLRandom, which keeps the stored source callable.
RandomSource SetRandomSource(RandomSource src) {
  std::lock_guard<std::mutex> lock(randomMu);
  if (!src) src = OpenSSLRandom;
  RandomSource prev = std::move(CurrentSource());
  CurrentSource() = std::move(src);
  return prev;
}

Result<std::vector<uint8_t>> GenRandomBytes(size_t n) {
  RandomSource src;
  {
    // The source is copied under the lock and called after its release, so a slow one doesn't
    // block other callers. A call already under way may therefore still use the old source after
    // SetRandomSource returns.
    std::lock_guard<std::mutex> lock(randomMu);
    src = CurrentSource();
  }
  std::vector<uint8_t> out(n);
  if (Error err = src(out); err) return err;
  return out;
}

// The two-byte length counts the trailing NUL: "abc" becomes 00 04 61 62 63 00. The longest string
// accepted is 65,534 bytes, whose stored length of 65,535 just fits.
Result<std::vector<uint8_t>> EncodeOptionStringToBytes(std::string_view s) {
  if (s.size() >= 0xFFFF) {
    return Error::Carrying(ErrEncodeOption.Text() + ":string too large", {ErrEncodeOption});
  }
  std::vector<uint8_t> out;
  out.reserve(s.size() + 3);
  WriteUint16(out, static_cast<uint16_t>(s.size() + 1));
  out.insert(out.end(), s.begin(), s.end());
  out.push_back(0);
  return out;
}

// Reverses EncodeOptionStringToBytes and drops the trailing NUL. Bytes beyond the stated length
// are ignored, and the checks before the last one make the index length - 1 valid.
Result<std::string> DecodeOptionStringFromBytes(std::span<const uint8_t> b) {
  if (b.size() < 2) return ErrDecodeOption.WithDetail("expected at least two bytes");
  size_t length = (size_t{b[0]} << 8) | b[1];
  auto rest = b.subspan(2);
  if (rest.size() < length) {
    return ErrDecodeOption.WithDetail("got " + std::to_string(rest.size()) + ", expected " +
                                      std::to_string(length));
  }
  if (rest.empty() || length == 0) {
    return ErrDecodeOption.WithDetail(
        "zero length encoded option is not possible: we need at least one byte for the "
        "trailing \\0");
  }
  if (rest[length - 1] != 0) return ErrDecodeOption.WithDetail("missing trailing \\0");
  return std::string(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(length - 1));
}

// Appends p bytes of value p, with p from 1 to blockSize. For a block size of 16, 13 bytes gain
// three 03 bytes, while 16 bytes gain a whole block of 10 hex, so there is always a pad byte to
// read back. Sizes over 255 are refused because p must fit in one byte.
Result<std::vector<uint8_t>> BytesPadPKCS7(std::span<const uint8_t> b, int blockSize) {
  runtimex::Assert(blockSize > 0, "blocksize cannot be negative or zero");
  if (blockSize > 255) return ErrPaddingPKCS7;
  size_t bs = static_cast<size_t>(blockSize);
  size_t p = bs - (b.size() % bs);
  std::vector<uint8_t> out;
  out.reserve(b.size() + p);
  out.assign(b.begin(), b.end());
  out.insert(out.end(), p, static_cast<uint8_t>(p));
  return out;
}

Result<std::vector<uint8_t>> BytesUnpadPKCS7(std::span<const uint8_t> b, int blockSize) {
  if (blockSize > 255) return ErrUnpaddingPKCS7.WithDetail("blockSize too large");
  if (b.empty()) return ErrUnpaddingPKCS7.WithDetail("passed empty buffer");
  size_t p = b.back();
  if (p == 0) return ErrUnpaddingPKCS7.WithDetail("padding size cannot be zero");
  if (blockSize <= 0 || p > static_cast<size_t>(blockSize)) {
    return ErrUnpaddingPKCS7.WithDetail("padding size cannot be larger than blockSize");
  }
  // The pad byte comes from decrypted network data: a short buffer is refused,
  // never read past.
  if (p > b.size()) {
    return ErrUnpaddingPKCS7.WithDetail("padding size cannot be larger than buffer");
  }
  return std::vector<uint8_t>(b.begin(), b.end() - static_cast<std::ptrdiff_t>(p));
}

// Copies only after ReadN has succeeded, so out is unchanged on error.
Error Reader::ReadFull(std::span<uint8_t> out) {
  auto r = ReadN(out.size());
  if (!r.Ok()) return r.Err();
  std::copy(r->begin(), r->end(), out.begin());
  return {};
}

// Returns a view into the reader's bytes, not a copy. Asking for zero bytes succeeds even at the
// end.
Result<std::span<const uint8_t>> Reader::ReadN(size_t n) {
  if (n == 0) return std::span<const uint8_t>();
  size_t left = Len();
  if (left == 0) return ErrEOF;
  if (left < n) {
    // A short read uses up what is left: with 3 bytes remaining, ReadN(4) gives ErrUnexpectedEOF
    // and the next non-empty read gives ErrEOF.
    off_ = b_.size();
    return ErrUnexpectedEOF;
  }
  auto s = b_.subspan(off_, n);
  off_ += n;
  return s;
}

Result<uint8_t> Reader::ReadByte() {
  if (Len() == 0) return ErrEOF;
  return b_[off_++];
}

Result<uint32_t> ReadUint32(Reader& r) {
  auto s = r.ReadN(4);
  if (!s.Ok()) return s.Err();
  return GetUint32(s->data());
}

Result<uint16_t> ReadUint16(Reader& r) {
  auto s = r.ReadN(2);
  if (!s.Ok()) return s.Err();
  return GetUint16(s->data());
}

void WriteUint32(std::vector<uint8_t>& buf, uint32_t v) {
  buf.push_back(static_cast<uint8_t>(v >> 24));
  WriteUint24(buf, v);
}

// The top byte of v is dropped without an error: 0x01020304 appends 02 03 04. WriteUint32 relies
// on this after writing the top byte itself.
void WriteUint24(std::vector<uint8_t>& buf, uint32_t v) {
  buf.push_back(static_cast<uint8_t>(v >> 16));
  buf.push_back(static_cast<uint8_t>(v >> 8));
  buf.push_back(static_cast<uint8_t>(v));
}

void WriteUint16(std::vector<uint8_t>& buf, uint16_t v) {
  buf.push_back(static_cast<uint8_t>(v >> 8));
  buf.push_back(static_cast<uint8_t>(v));
}

// Writes in place, so p must have room for four bytes.
void PutUint32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  PutUint24(p + 1, v);
}

void PutUint24(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 16);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v);
}

uint32_t GetUint32(const uint8_t* p) {
  // Widening before the shift matters: a plain byte is promoted to int, and 0x80 shifted by 24
  // would reach the sign bit.
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

uint16_t GetUint16(const uint8_t* p) { return static_cast<uint16_t>((uint16_t{p[0]} << 8) | p[1]); }

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

void appendHexByte(std::string& out, unsigned char c) {
  out.push_back(kHexDigits[c >> 4]);
  out.push_back(kHexDigits[c & 0xF]);
}

// Length of the valid UTF-8 sequence starting at s[i], or 0 when it is not
// one (overlong forms, surrogates and values past U+10FFFF included).
size_t validUtf8Length(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t n = s.size() - i;
  auto cont = [&](size_t k) { return (b(k) & 0xC0) == 0x80; };
  if (c < 0x80) return 1;
  // C0 and C1 are left out, since they could only start overlong forms of ASCII.
  if (c >= 0xC2 && c <= 0xDF) return (n >= 2 && cont(i + 1)) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    // The length test comes first, so that cont never reads past the end.
    if (n < 3 || !cont(i + 1) || !cont(i + 2)) return 0;
    if (c == 0xE0 && b(i + 1) < 0xA0) return 0;   // overlong
    if (c == 0xED && b(i + 1) >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (n < 4 || !cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    if (c == 0xF0 && b(i + 1) < 0x90) return 0;   // overlong
    if (c == 0xF4 && b(i + 1) >= 0x90) return 0;  // past U+10FFFF
    return 4;
  }
  // Reached by stray continuation bytes, C0, C1 and F5 to FF.
  return 0;
}

}  // namespace

std::string Hex(std::span<const uint8_t> b) {
  std::string out;
  out.reserve(b.size() * 2);
  for (uint8_t c : b) appendHexByte(out, c);
  return out;
}

// Appends to out without clearing it. The JSON style checks bytes from 0x80 up as UTF-8; the other
// style passes them through unchanged, valid or not.
void AppendQuoted(std::string& out, std::string_view s, QuoteStyle style) {
  const bool json = style == QuoteStyle::kJson;
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80 || !json) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (json && (c < 0x20 || c == '<' || c == '>' || c == '&')) {
            out += "\\u00";
            appendHexByte(out, c);
          } else if (!json && (c < 0x20 || c == 0x7f)) {
            out += "\\x";
            appendHexByte(out, c);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    size_t n = validUtf8Length(s, i);
    if (n == 0) {
      out += "\\ufffd";
      // Moves on by one byte only, so a cut-off E2 80 gives two replacement escapes and a valid
      // character after a bad byte is kept.
      ++i;
      continue;
    }
    // U+2028 and U+2029 are E2 80 A8 / E2 80 A9.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      // The cast to char is needed where char is signed: s[i + 2] is then negative and would never
      // equal the int 0xA8.
      out += (s[i + 2] == static_cast<char>(0xA8)) ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out.push_back('"');
}

std::string Quote(std::string_view s) {
  std::string out;
  AppendQuoted(out, s, QuoteStyle::kText);
  return out;
}

}  // namespace engine::bytesx
