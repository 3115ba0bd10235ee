// Byte utilities of the core: random bytes, length-prefixed option strings,
// PKCS#7 padding, big-endian integers, and bytes and text shown as text (hex,
// quoted strings). The one place for these; every layer uses them from here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/runtimex/error.h"

namespace engine::bytesx {

extern const Error ErrEncodeOption;    // "can't encode option"
extern const Error ErrDecodeOption;    // "can't decode option"
extern const Error ErrPaddingPKCS7;    // "PKCS#7 padding error"
extern const Error ErrUnpaddingPKCS7;  // "PKCS#7 unpadding error"
extern const Error ErrEOF;             // "EOF": nothing left to read
extern const Error ErrUnexpectedEOF;   // "unexpected EOF": some, not all

// The random source: fills `out` completely or returns an error.
using RandomSource = std::function<Error(std::span<uint8_t> out)>;

// Replaces the random source (OpenSSL's RAND_bytes by default) and returns
// the previous one. Passing an empty function restores the default.
RandomSource SetRandomSource(RandomSource src);

// n bytes from the random source; its error is returned as is.
Result<std::vector<uint8_t>> GenRandomBytes(size_t n);

// Test helper: swaps the random source for the lifetime of the object.
class ScopedRandomSource {
 public:
  explicit ScopedRandomSource(RandomSource src) : prev_(SetRandomSource(std::move(src))) {}
  ~ScopedRandomSource() { SetRandomSource(std::move(prev_)); }
  ScopedRandomSource(const ScopedRandomSource&) = delete;
  ScopedRandomSource& operator=(const ScopedRandomSource&) = delete;

 private:
  RandomSource prev_;
};

// 2-byte length (len(s)+1), the bytes of s, one 0x00.
Result<std::vector<uint8_t>> EncodeOptionStringToBytes(std::string_view s);
// The inverse; trailing bytes beyond the declared length are accepted.
Result<std::string> DecodeOptionStringFromBytes(std::span<const uint8_t> b);

// Appends 1..blockSize bytes of padding. blockSize <= 0 is a programming error.
Result<std::vector<uint8_t>> BytesPadPKCS7(std::span<const uint8_t> b, int blockSize);
Result<std::vector<uint8_t>> BytesUnpadPKCS7(std::span<const uint8_t> b, int blockSize);

// A read cursor over bytes, with the EOF rules of a stream reader.
class Reader {
 public:
  Reader() = default;
  explicit Reader(std::span<const uint8_t> b) : b_(b) {}

  size_t Len() const { return b_.size() - off_; }
  std::span<const uint8_t> Rest() const { return b_.subspan(off_); }

  // Fills `out` completely: ErrEOF when nothing was left, ErrUnexpectedEOF
  // when only part was (the cursor then is at the end).
  Error ReadFull(std::span<uint8_t> out);
  // The next n bytes as a view, with the same errors as ReadFull.
  Result<std::span<const uint8_t>> ReadN(size_t n);
  Result<uint8_t> ReadByte();

 private:
  std::span<const uint8_t> b_;
  size_t off_ = 0;
};

// Four bytes, big-endian; the reader's EOF errors pass through.
Result<uint32_t> ReadUint32(Reader& r);
Result<uint16_t> ReadUint16(Reader& r);
void WriteUint32(std::vector<uint8_t>& buf, uint32_t v);
// The low 24 bits of v.
void WriteUint24(std::vector<uint8_t>& buf, uint32_t v);
void WriteUint16(std::vector<uint8_t>& buf, uint16_t v);

// Big-endian integers in place: `p` holds at least 4 (3, 2) bytes.
void PutUint32(uint8_t* p, uint32_t v);
// The low 24 bits of v.
void PutUint24(uint8_t* p, uint32_t v);
uint32_t GetUint32(const uint8_t* p);
uint16_t GetUint16(const uint8_t* p);

// Two lower-case hexadecimal digits a byte.
std::string Hex(std::span<const uint8_t> b);

// How AppendQuoted writes what cannot stand in a quoted string as it is.
enum class QuoteStyle {
  // Other control bytes and DEL as \xHH; every other byte as it is.
  kText,
  // A JSON string: other control bytes as \u00HH, and also \u003c \u003e
  // \u0026 \u2028 \u2029 so the line is safe to embed in HTML; every byte
  // that is not part of valid UTF-8 becomes \ufffd.
  kJson,
};

// Appends `s` in double quotes, with \" \\ \n \r \t and the style's escapes.
void AppendQuoted(std::string& out, std::string_view s, QuoteStyle style);
// `s` quoted in the text style, for error messages.
std::string Quote(std::string_view s);

}  // namespace engine::bytesx
