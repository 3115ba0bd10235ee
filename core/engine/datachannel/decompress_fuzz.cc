// Undoing the server's compression framing: whatever the bytes, no crash, no
// output over the bound, and our own framing always comes back unchanged.
#include <lz4.h>
#include <lzo/lzo1x.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/engine/datachannel/compression.h"

using engine::datachannel::Compression;

namespace {

// What a server sends: the packet compressed, with its framing in front
// (LZ4 for the V2 and swapped V1 framings, LZO for the other V1 one), so the
// fuzzer starts from valid payloads.
std::vector<uint8_t> compressedLikeAServer(Compression c, const std::vector<uint8_t>& ip) {
  namespace dc = engine::datachannel;
  std::vector<uint8_t> out;
  if (c == Compression::kV2 || c == Compression::kStub) {
    std::vector<uint8_t> block(static_cast<size_t>(LZ4_compressBound(static_cast<int>(ip.size()))));
    const int n = LZ4_compress_default(reinterpret_cast<const char*>(ip.data()),
                                       reinterpret_cast<char*>(block.data()),
                                       static_cast<int>(ip.size()), static_cast<int>(block.size()));
    if (n <= 0) return out;
    block.resize(static_cast<size_t>(n));
    if (c == Compression::kV2) {
      out = {dc::kFramingV2, dc::kFramingV2LZ4};
      out.insert(out.end(), block.begin(), block.end());
    } else {
      // The block's first byte goes to the end, behind the framing byte.
      out = {dc::kFramingLZ4};
      out.insert(out.end(), block.begin() + 1, block.end());
      out.push_back(block[0]);
    }
    return out;
  }
  static const bool ready = lzo_init() == LZO_E_OK;
  if (!ready) return out;
  std::vector<uint8_t> work(LZO1X_1_MEM_COMPRESS);
  out.resize(1 + ip.size() + ip.size() / 16 + 64 + 3);
  lzo_uint n = out.size() - 1;
  if (lzo1x_1_compress(ip.data(), ip.size(), out.data() + 1, &n, work.data()) != LZO_E_OK)
    return {};
  out[0] = dc::kFramingLZO;
  out.resize(1 + n);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  static const Compression kModes[] = {Compression::kEmpty, Compression::kStub, Compression::kLzoNo,
                                       Compression::kV2};
  const Compression mode = kModes[data[0] & 3];
  // Small bounds too, so that output overruns are reached.
  const size_t maxSize = 1 + size_t{data[1]} * 8;
  std::vector<uint8_t> rest(data + 3, data + size);

  std::vector<uint8_t> plain = rest;
  if ((data[0] & 4) != 0 && mode != Compression::kEmpty && !rest.empty()) {
    plain = compressedLikeAServer(mode, rest);
    // Then one byte changed, at a place and to a value the input chooses.
    if ((data[0] & 8) != 0 && !plain.empty()) plain[data[2] % plain.size()] ^= data[2] | 1;
  }
  bool decompressed = false;
  auto ip = engine::datachannel::unframeIPPacket(mode, plain, maxSize, &decompressed);
  if (ip.Ok() && decompressed && (ip->empty() || ip->size() > maxSize)) std::abort();
  if ((data[0] & 12) == 4 && mode != Compression::kEmpty && !rest.empty() &&
      rest.size() <= maxSize && !plain.empty() && (!ip.Ok() || *ip != rest)) {
    std::abort();  // a valid payload within the bound must decompress to the packet
  }

  std::vector<uint8_t> framed;
  if (!engine::datachannel::frameIPPacket(mode, rest, framed)) {
    auto back = engine::datachannel::unframeIPPacket(mode, framed, maxSize);
    if (!back.Ok() || *back != rest) std::abort();
  }
  return 0;
}
