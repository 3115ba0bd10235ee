// The data-packet codec: cipher suites, key expansion, framing, padding and
// the exact V1/V2 layouts. Pure of sessions and queues so the wire format can
// be pinned by known-answer tests.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/engine/datachannel/compression.h"
#include "core/engine/datachannel/crypto.h"
#include "core/engine/datachannel/errors.h"
#include "core/engine/runtimex/error.h"

namespace engine::datachannel {

inline constexpr uint8_t kOpcodeDataV1 = 6;
inline constexpr uint8_t kOpcodeDataV2 = 9;
inline constexpr size_t kKeySlotSize = 64;

using KeySlot = std::array<uint8_t, kKeySlotSize>;

// One cipher suite from the supported table.
struct CipherSuite {
  std::string algorithm;  // "aes" or "chacha20-poly1305"
  int keyBits = 0;
  CipherMode mode = CipherMode::kGCM;

  bool isAEAD() const { return mode != CipherMode::kCBC; }
  size_t keySizeBytes() const { return static_cast<size_t>(keyBits) / 8; }
  uint8_t blockSize() const { return 16; }
  std::string_view cipherMode() const {
    return mode == CipherMode::kCBC ? "cbc" : mode == CipherMode::kGCM ? "gcm" : "aead";
  }
};

Result<CipherSuite> newDataCipher(std::string_view algorithm, int keyBits, std::string_view mode);
Result<CipherSuite> newDataCipherFromCipherSuite(std::string_view name);
// "sha1", "sha256", "sha512" in any case.
Result<HashKind> hashFromAuth(std::string_view auth);

// The key-method-2 material of one side.
struct KeyMaterial {
  std::span<const uint8_t> preMaster;  // 48 bytes (the client's)
  std::span<const uint8_t> r1;         // 32 bytes
  std::span<const uint8_t> r2;         // 32 bytes
};

struct KeyBlock {
  KeySlot cipherKeyLocal{};
  KeySlot hmacKeyLocal{};
  KeySlot cipherKeyRemote{};
  KeySlot hmacKeyRemote{};
};

// master = PRF(pre-master, "OpenVPN master secret", local R1 + remote R1, 48);
// block = PRF(master, "OpenVPN key expansion",
//             local R2 + remote R2 + local session ID + remote session ID, 256).
KeyBlock deriveKeyBlock(const KeyMaterial& local, const KeyMaterial& remote,
                        std::span<const uint8_t> localSessionID,
                        std::span<const uint8_t> remoteSessionID);

// How our own data packets start (from the tunnel information).
struct WireHeader {
  uint8_t opcode = kOpcodeDataV1;
  uint8_t keyID = 0;
  std::optional<uint32_t> peerID;  // set for P_DATA_V2

  uint8_t headerByte() const { return static_cast<uint8_t>((opcode << 3) | (keyID & 0x07)); }
};

// Accepts each packet ID once: anything at or below the highest seen is a
// replay unless it falls in the window and was not seen yet, so reordered
// datagrams are not lost.
class ReplayWindow {
 public:
  static constexpr uint32_t kWindow = 64;
  Error Check(uint32_t id);
  uint32_t Highest() const { return highest_; }

 private:
  uint32_t highest_ = 0;
  uint64_t seen_ = 0;  // bit i: highest_ - i was seen
};

// PKCS#7 as the data channel uses it (1 to 16 bytes added).
Result<Bytes> doPadding(std::span<const uint8_t> b, bool keepLastByte);

using RandomFn = std::function<Error(uint8_t*, size_t)>;
using WarnFn = std::function<void(const std::string&)>;
using PacketIDFn = std::function<Result<uint32_t>()>;

class Codec {
 public:
  // `maxPacket`: the largest IP packet a compressed payload may decompress to
  // (the tunnel's MTU).
  Codec(CipherSuite suite, HashKind hash, Compression compression,
        size_t maxPacket = kDefaultTunnelMTU);
  ~Codec();

  // Installs the keys of a derived block; the codec is usable afterwards.
  Error setKeys(const KeyBlock& keys);
  bool hasKeys() const;

  // The whole data packet, header byte included. `nextPacketID` is called
  // once, after the plaintext is known to be encryptable. `padAEAD` false
  // leaves a GCM plaintext as it is (CBC always pads).
  Result<Bytes> writePacket(const WireHeader& local, std::span<const uint8_t> ip,
                            const PacketIDFn& nextPacketID, bool padAEAD = true);
  // `body` is what follows the header byte (and the peer ID for V2).
  Result<Bytes> readPacket(const WireHeader& local, std::span<const uint8_t> body);

  const CipherSuite& suite() const { return suite_; }
  HashKind hash() const { return hash_; }
  Compression compression() const { return compression_; }

  // Seams.
  RandomFn random = SystemRandom;
  WarnFn warn;  // per-packet diagnostics; may be empty
  // Where decompressed and dropped packets are counted; the data channel
  // shares one between the codecs of its keys.
  std::shared_ptr<CompressionStats> stats = std::make_shared<CompressionStats>();

 private:
  struct Direction;
  std::shared_ptr<Direction> local() const;
  std::shared_ptr<Direction> remote() const;
  Result<Bytes> decodeAndDecryptAEAD(Direction& d, const WireHeader& local,
                                     std::span<const uint8_t> body);
  Result<Bytes> decodeAndDecryptCBC(Direction& d, std::span<const uint8_t> body);
  Result<Bytes> maybeDecompress(Bytes plaintext);

  const CipherSuite suite_;
  const HashKind hash_;
  const Compression compression_;
  const size_t maxPacket_;

  mutable std::mutex keysMu_;
  std::shared_ptr<Direction> local_;
  std::shared_ptr<Direction> remote_;

  std::mutex mu_;  // guards replay_
  ReplayWindow replay_;
};

}  // namespace engine::datachannel
