#include "core/engine/datachannel/prf.h"

#include "core/engine/datachannel/crypto.h"

namespace engine::datachannel {
namespace {

// P_hash(secret, seed): A(0) = seed, A(i) = HMAC(A(i-1)),
// output = HMAC(A(1) + seed) + HMAC(A(2) + seed) + ..., cut to n.
Bytes PHash(HashKind h, std::span<const uint8_t> secret, std::span<const uint8_t> seed, size_t n) {
  Bytes out;
  out.reserve(n + HashSize(h));
  auto mac = Hmac::New(h, secret);
  if (!mac.Ok()) return Bytes(n, 0);
  Hmac& m = **mac;
  Bytes a(m.Size());
  m.Sum({seed}, a.data());
  Bytes block(m.Size());
  while (out.size() < n) {
    m.Sum({a, seed}, block.data());
    out.insert(out.end(), block.begin(), block.end());
    m.Sum({a}, a.data());
  }
  out.resize(n);
  return out;
}

}  // namespace

std::vector<uint8_t> Prf(std::span<const uint8_t> secret, std::string_view label,
                         std::span<const uint8_t> seed, size_t n) {
  Bytes labelSeed(label.begin(), label.end());
  labelSeed.insert(labelSeed.end(), seed.begin(), seed.end());
  // Halves of ceil(len/2) bytes; they share the middle byte when odd.
  size_t half = (secret.size() + 1) / 2;
  auto s1 = secret.subspan(0, half);
  auto s2 = secret.subspan(secret.size() - half, half);
  Bytes md5 = PHash(HashKind::kMD5, s1, labelSeed, n);
  Bytes sha = PHash(HashKind::kSHA1, s2, labelSeed, n);
  for (size_t i = 0; i < n; ++i) md5[i] ^= sha[i];
  return md5;
}

}  // namespace engine::datachannel
