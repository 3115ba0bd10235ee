// What a server that compresses sends, made with the libraries' own
// compressors (the client never compresses).
#pragma once

#include <gtest/gtest.h>
#include <lz4.h>
#include <lzo/lzo1x.h>

#include <cstdint>
#include <vector>

#include "core/engine/datachannel/compression.h"

namespace engine::datachannel::testing_compressors {

inline std::vector<uint8_t> LZO(const std::vector<uint8_t>& ip) {
  EXPECT_EQ(lzo_init(), LZO_E_OK);
  std::vector<uint8_t> work(LZO1X_1_MEM_COMPRESS);
  std::vector<uint8_t> out(ip.size() + ip.size() / 16 + 64 + 3);
  lzo_uint n = out.size();
  EXPECT_EQ(lzo1x_1_compress(ip.data(), ip.size(), out.data(), &n, work.data()), LZO_E_OK);
  out.resize(n);
  return out;
}

inline std::vector<uint8_t> LZ4(const std::vector<uint8_t>& ip) {
  std::vector<uint8_t> out(static_cast<size_t>(LZ4_compressBound(static_cast<int>(ip.size()))));
  const int n = LZ4_compress_default(reinterpret_cast<const char*>(ip.data()),
                                     reinterpret_cast<char*>(out.data()),
                                     static_cast<int>(ip.size()), static_cast<int>(out.size()));
  EXPECT_GT(n, 0);
  out.resize(static_cast<size_t>(n > 0 ? n : 0));
  return out;
}

// With its framing: V1 LZO, V1 LZ4 (the block's first byte moved to the
// end) or V2 LZ4.
inline std::vector<uint8_t> Framed(uint8_t framing, const std::vector<uint8_t>& ip) {
  std::vector<uint8_t> out;
  if (framing == kFramingLZO) {
    out = {kFramingLZO};
    auto c = LZO(ip);
    out.insert(out.end(), c.begin(), c.end());
  } else if (framing == kFramingLZ4) {
    auto c = LZ4(ip);
    out = {kFramingLZ4};
    out.insert(out.end(), c.begin() + 1, c.end());
    out.push_back(c[0]);
  } else {
    out = {kFramingV2, kFramingV2LZ4};
    auto c = LZ4(ip);
    out.insert(out.end(), c.begin(), c.end());
  }
  return out;
}

}  // namespace engine::datachannel::testing_compressors
