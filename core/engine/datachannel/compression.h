// The compression framing of data packets. We never compress what we send
// (compressing before encrypting leaks plaintext, as VORACLE showed); we
// only add the framing byte the server expects, and undo the server's
// framing, decompressing LZO or LZ4 payloads it chose to compress.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/engine/runtimex/error.h"

namespace engine::datachannel {

// V1 framing: one byte in front of every packet.
inline constexpr uint8_t kFramingStub = 0xFB;   // uncompressed, first byte moved to the end
inline constexpr uint8_t kFramingLzoNo = 0xFA;  // uncompressed
inline constexpr uint8_t kFramingLZO = 0x66;    // LZO1X payload
inline constexpr uint8_t kFramingLZ4 = 0x69;    // LZ4 block, first byte moved to the end
// V2 framing: only packets that need it carry two bytes in front, the
// indicator (which no IPv4 or IPv6 packet starts with) and the algorithm.
inline constexpr uint8_t kFramingV2 = 0x50;
inline constexpr uint8_t kFramingV2None = 0x00;
inline constexpr uint8_t kFramingV2LZ4 = 0x01;

// The IP packets a tunnel carries when the server names no MTU.
inline constexpr size_t kDefaultTunnelMTU = 1500;

enum class Compression {
  kEmpty,  // no framing
  kStub,   // V1, sent as 0xFB ("compress", "compress stub", "compress lz4")
  kLzoNo,  // V1, sent as 0xFA ("comp-lzo ...", "compress lzo")
  kV2,     // V2 ("compress stub-v2", "compress lz4-v2")
};
// From a "Compress" option value; unknown ones mean no framing.
Compression compressionFromOption(std::string_view compress);

// Decompressed and dropped packets of a data channel, across its keys.
struct CompressionStats {
  std::atomic<uint64_t> decompressed{0};
  std::atomic<uint64_t> dropped{0};  // bad framing, bad payload, or over the MTU
};

// Appends `ip` with our framing to `out`, never compressed. A stub framing
// cannot move the first byte of an empty packet (ErrCannotEncrypt).
Error frameIPPacket(Compression c, std::span<const uint8_t> ip, std::vector<uint8_t>& out);

// Undoes the server's framing of a decrypted payload. A compressed payload
// must decompress to at most maxSize bytes. Errors: ErrCannotDecrypt when
// the payload is too short for its framing, ErrBadCompression for unknown
// framing bytes and payloads that do not decompress within maxSize.
// `decompressed`, when given, tells whether the payload was compressed.
Result<std::vector<uint8_t>> unframeIPPacket(Compression c, std::vector<uint8_t> plain,
                                             size_t maxSize, bool* decompressed = nullptr);

}  // namespace engine::datachannel
