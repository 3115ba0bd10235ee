// Encrypt and decrypt one 1400-byte inner packet, as the two data-channel
// workers do per packet.
#include <benchmark/benchmark.h>

#include "core/engine/datachannel/codec.h"

namespace engine::datachannel {
namespace {

// Fills the four key slots with byte sequences that start alike but step by 1, 2, 3 and 5, so no
// two slots are equal. With seed 7, index 2 holds 9, 11, 13 and 17; sums past 255 wrap in the
// cast.
KeyBlock Keys(uint8_t seed) {
  KeyBlock kb;
  for (size_t i = 0; i < kKeySlotSize; ++i) {
    kb.cipherKeyLocal[i] = static_cast<uint8_t>(seed + i);
    kb.hmacKeyLocal[i] = static_cast<uint8_t>(seed + 2 * i);
    kb.cipherKeyRemote[i] = static_cast<uint8_t>(seed + 3 * i);
    kb.hmacKeyRemote[i] = static_cast<uint8_t>(seed + 5 * i);
  }
  return kb;
}

void WriteThenRead(benchmark::State& state, const char* cipher, const char* auth) {
  auto suite = *newDataCipherFromCipherSuite(cipher);
  auto hash = *hashFromAuth(auth);
  Codec tx(suite, hash, Compression::kEmpty);
  Codec rx(suite, hash, Compression::kEmpty);
  KeyBlock kb = Keys(7);
  tx.setKeys(kb);
  // The receiver gets the local and remote pairs swapped, so that it reads with the keys tx writes
  // with.
  rx.setKeys({kb.cipherKeyRemote, kb.hmacKeyRemote, kb.cipherKeyLocal, kb.hmacKeyLocal});
  std::vector<uint8_t> ip(1400, 0x5A);
  ip[0] = 0x45;
  WireHeader h{kOpcodeDataV2, 0, 1u};
  uint32_t id = 1;
  // The counter lives outside the loop, so ids run 1, 2, 3 across iterations and don't restart.
  auto next = [&id] { return Result<uint32_t>(id++); };
  for (auto _ : state) {
    auto pkt = tx.writePacket(h, ip, next);
    auto back = rx.readPacket(h, std::span<const uint8_t>(*pkt).subspan(4));
    if (!back.Ok()) state.SkipWithError(back.Err().Text().c_str());
    benchmark::DoNotOptimize(back);
  }
  // Counts the 1400 plaintext bytes once per iteration, though each is both encrypted and
  // decrypted.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(ip.size()));
}

BENCHMARK_CAPTURE(WriteThenRead, aes_256_gcm, "AES-256-GCM", "SHA1");
BENCHMARK_CAPTURE(WriteThenRead, aes_128_cbc_sha256, "AES-128-CBC", "SHA256");

}  // namespace
}  // namespace engine::datachannel

BENCHMARK_MAIN();
