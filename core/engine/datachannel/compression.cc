/*
 * Translates between bare IP packets and the framed payloads of a data channel. An option string
 * is first turned into a Compression mode, and both frameIPPacket and unframeIPPacket switch on
 * that mode. On receipt the two V1 modes share one path, where the framing byte rather than the
 * mode picks the decoder. The decompressors write into a buffer of maxSize bytes and shrink it to
 * what was produced, so maxSize bounds the memory a payload can claim. Failures come back as Error
 * values.
 */
#include "core/engine/datachannel/compression.h"

#include <lz4.h>
#include <lzo/lzo1x.h>

#include <climits>
#include <cstdio>
#include <mutex>
#include <string>

#include "core/engine/datachannel/errors.h"

namespace engine::datachannel {
namespace {

using Bytes = std::vector<uint8_t>;

// Four chars hold a space, two hex digits and the terminator. Digits are not zero-padded, so the
// bytes 0x50 0x02 read "50 2".
Error unknownFraming(std::span<const uint8_t> bytes) {
  std::string hex;
  char buf[4];
  for (uint8_t b : bytes) {
    std::snprintf(buf, sizeof buf, hex.empty() ? "%x" : " %x", b);
    hex += buf;
  }
  return ErrBadCompression.WithDetail("cannot handle compression " + hex);
}

Error tooLarge(const char* algorithm, size_t maxSize) {
  return ErrBadCompression.WithDetail(std::string(algorithm) + ": does not decompress within " +
                                      std::to_string(maxSize) + " bytes");
}

Result<Bytes> decompressLZO(std::span<const uint8_t> in, size_t maxSize) {
  // The static runs lzo_init once, even with concurrent first calls; a failure is remembered and
  // fails later calls too.
  static const bool ready = lzo_init() == LZO_E_OK;
  if (!ready) return ErrBadCompression.WithDetail("lzo: library failed to initialise");
  if (in.empty()) return ErrBadCompression.WithDetail("lzo: empty payload");
  Bytes out(maxSize);
  // Goes in as the capacity of the buffer and comes back as the number of bytes written.
  lzo_uint outLen = maxSize;
  const int r = lzo1x_decompress_safe(in.data(), in.size(), out.data(), &outLen, nullptr);
  if (r == LZO_E_OUTPUT_OVERRUN) return tooLarge("lzo", maxSize);
  if (r != LZO_E_OK || outLen == 0) {
    return ErrBadCompression.WithDetail("lzo: cannot decompress (" + std::to_string(r) + ")");
  }
  out.resize(outLen);
  return out;
}

Result<Bytes> decompressLZ4(std::span<const uint8_t> in, size_t maxSize) {
  // LZ4 takes its sizes as int, so both are checked before the casts below could overflow.
  if (in.empty() || in.size() > INT_MAX || maxSize > INT_MAX) {
    return ErrBadCompression.WithDetail("lz4: bad payload size");
  }
  Bytes out(maxSize);
  const int n = LZ4_decompress_safe(reinterpret_cast<const char*>(in.data()),
                                    reinterpret_cast<char*>(out.data()),
                                    static_cast<int>(in.size()), static_cast<int>(maxSize));
  // The library tells a malformed block from one too large for the buffer
  // only by the same negative result.
  if (n < 0) return tooLarge("lz4", maxSize);
  // A block can be valid and still hold no data, such as the single byte 0x00; it is refused, as
  // the LZO path refuses an outLen of 0.
  if (n == 0) return ErrBadCompression.WithDetail("lz4: decompresses to nothing");
  out.resize(static_cast<size_t>(n));
  return out;
}

// The sender of a swapped framing put its framing byte first and moved the
// payload's first byte to the end.
Bytes unswap(std::span<const uint8_t> framed) {
  // Needs at least two bytes, which callers check: with one, the range copied below would end
  // before it starts. {0xFB, 0x00, 0x01, 0x45} becomes {0x45, 0x00, 0x01}.
  Bytes out;
  out.reserve(framed.size() - 1);
  out.push_back(framed.back());
  out.insert(out.end(), framed.begin() + 1, framed.end() - 1);
  return out;
}

}  // namespace

Compression compressionFromOption(std::string_view compress) {
  if (compress == "stub" || compress == "lz4") return Compression::kStub;
  if (compress == "lzo-no" || compress == "lzo") return Compression::kLzoNo;
  if (compress == "stub-v2" || compress == "lz4-v2") return Compression::kV2;
  return Compression::kEmpty;
}

Error frameIPPacket(Compression c, std::span<const uint8_t> ip, Bytes& out) {
  switch (c) {
    case Compression::kEmpty: out.insert(out.end(), ip.begin(), ip.end()); break;
    case Compression::kStub:
      // Tested before anything is appended, so out is unchanged on this error.
      if (ip.empty()) return ErrCannotEncrypt.WithDetail("nothing to encrypt");
      out.push_back(kFramingStub);
      out.insert(out.end(), ip.begin() + 1, ip.end());
      out.push_back(ip[0]);
      break;
    case Compression::kLzoNo:
      out.push_back(kFramingLzoNo);
      out.insert(out.end(), ip.begin(), ip.end());
      break;
    case Compression::kV2:
      // Only a packet that looks like the indicator needs framing.
      if (!ip.empty() && ip[0] == kFramingV2) {
        // Without this escape the receiver would take the packet's own first bytes for framing:
        // {0x50, 0x01} is sent as {0x50, 0x00, 0x50, 0x01}.
        out.push_back(kFramingV2);
        out.push_back(kFramingV2None);
      }
      out.insert(out.end(), ip.begin(), ip.end());
      break;
  }
  return {};
}

Result<Bytes> unframeIPPacket(Compression c, Bytes plain, size_t maxSize, bool* decompressed) {
  if (decompressed) *decompressed = false;
  // Sets the caller's flag only when decompression succeeded; on an error it stays false.
  auto compressed = [decompressed](Result<Bytes> r) {
    if (decompressed && r.Ok()) *decompressed = true;
    return r;
  };
  switch (c) {
    case Compression::kEmpty: return plain;
    case Compression::kV2:
      if (plain.empty() || plain[0] != kFramingV2) return plain;
      if (plain.size() < 2) return ErrCannotDecrypt.WithDetail("too short for the framing bytes");
      if (plain[1] == kFramingV2None) {
        plain.erase(plain.begin(), plain.begin() + 2);
        return plain;
      }
      if (plain[1] == kFramingV2LZ4) {
        return compressed(decompressLZ4(std::span(plain).subspan(2), maxSize));
      }
      return unknownFraming(std::span(plain).first(2));
    case Compression::kStub:
    case Compression::kLzoNo: break;
  }
  // From here V1 only. A server may answer a stub client with LZO, or the reverse, and is still
  // understood.
  if (plain.empty()) return ErrCannotDecrypt.WithDetail("too short for the framing byte");
  switch (plain[0]) {
    case kFramingStub:
      if (plain.size() < 2) return ErrCannotDecrypt.WithDetail("nothing after the framing byte");
      return unswap(plain);
    case 0x00:
    // A framing byte with nothing behind it passes as an empty packet.
    case kFramingLzoNo: plain.erase(plain.begin()); return plain;
    case kFramingLZO: return compressed(decompressLZO(std::span(plain).subspan(1), maxSize));
    case kFramingLZ4:
      if (plain.size() < 2) return ErrCannotDecrypt.WithDetail("nothing after the framing byte");
      // The unswapped copy is a temporary that lives until the call returns, so the span over it
      // stays valid.
      return compressed(decompressLZ4(unswap(plain), maxSize));
    default: return unknownFraming(std::span(plain).first(1));
  }
}

}  // namespace engine::datachannel
