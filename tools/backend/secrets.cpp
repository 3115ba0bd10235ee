/*
 * Turns passwords into self-describing scrypt strings and checks them, and makes random tokens,
 * codes and digests. Hashing draws a fresh salt, derives a key and joins both with the cost
 * parameters in one text; verifying splits that text and derives again with the stored parameters,
 * so changing the constants leaves old hashes checkable. A failing random source or OpenSSL call
 * throws, except in verification, which returns false.
 */
#include "tools/backend/secrets.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

namespace backend {
namespace {

constexpr uint64_t kScryptN = 1 << 14;
constexpr uint64_t kScryptR = 8;
constexpr uint64_t kScryptP = 1;
constexpr size_t kKeyLen = 32;

std::vector<unsigned char> RandomBytes(size_t n) {
  std::vector<unsigned char> b(n);
  if (RAND_bytes(b.data(), static_cast<int>(n)) != 1)
    throw std::runtime_error("random source failed");
  return b;
}

std::string Hex(const unsigned char* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(digits[p[i] >> 4]);
    out.push_back(digits[p[i] & 15]);
  }
  return out;
}

// Accepts lowercase digits only, matching what Hex writes. On a bad digit, out keeps the bytes
// decoded so far, so use it only after true.
bool Unhex(std::string_view s, std::vector<unsigned char>& out) {
  if (s.size() % 2) return false;
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  out.clear();
  for (size_t i = 0; i < s.size(); i += 2) {
    int hi = val(s[i]), lo = val(s[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<unsigned char>(hi * 16 + lo));
  }
  return true;
}

std::vector<unsigned char> Scrypt(std::string_view pw, const std::vector<unsigned char>& salt,
                                  uint64_t n, uint64_t r, uint64_t p, size_t len) {
  std::vector<unsigned char> key(len);
  // The 64 MiB cap bounds scrypt's memory, roughly 128 * N * r bytes: 16384 and 8 need about 16
  // MiB. Parameters needing more make the call fail.
  if (EVP_PBE_scrypt(pw.data(), pw.size(), salt.data(), salt.size(), n, r, p, 64 * 1024 * 1024,
                     key.data(), key.size()) != 1) {
    throw std::runtime_error("scrypt failed");
  }
  return key;
}

// The parts are views into s, which must outlive them. Empty parts are kept: "a$$b" gives "a", ""
// and "b".
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t i = 0; i <= s.size(); ++i) {
    // The step at i == s.size() closes the last part, which has no separator after it.
    if (i == s.size() || s[i] == sep) {
      parts.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

}  // namespace

std::string HashPassword(std::string_view password) {
  auto salt = RandomBytes(16);
  auto key = Scrypt(password, salt, kScryptN, kScryptR, kScryptP, kKeyLen);
  return "scrypt$" + std::to_string(kScryptN) + "$" + std::to_string(kScryptR) + "$" +
         std::to_string(kScryptP) + "$" + Hex(salt.data(), salt.size()) + "$" +
         Hex(key.data(), key.size());
}

bool VerifyPassword(std::string_view password, std::string_view stored) {
  auto parts = Split(stored, '$');
  if (parts.size() != 6 || parts[0] != "scrypt") return false;
  uint64_t n = 0, r = 0, p = 0;
  // stoull throws on text without a leading number and on overflow; both count as a mismatch.
  try {
    n = std::stoull(std::string(parts[1]));
    r = std::stoull(std::string(parts[2]));
    p = std::stoull(std::string(parts[3]));
  } catch (...) {
    return false;
  }
  std::vector<unsigned char> salt, want;
  // An empty key must be refused, since comparing zero bytes would match every password.
  if (!Unhex(parts[4], salt) || !Unhex(parts[5], want) || want.empty()) return false;
  // Refuse parameters no hash of ours carries, so a damaged row cannot stall the server.
  if (n < 2 || n > (1u << 20) || r == 0 || r > 32 || p == 0 || p > 16) return false;
  try {
    auto got = Scrypt(password, salt, n, r, p, want.size());
    return CRYPTO_memcmp(got.data(), want.data(), want.size()) == 0;
  } catch (...) {
    return false;
  }
}

std::string NewToken() {
  auto b = RandomBytes(32);
  return Hex(b.data(), b.size());
}

std::string Sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("sha256 failed");
  }
  return Hex(md, len);
}

std::string NewOtp() {
  // Rejection sampling keeps the six digits uniform.
  for (;;) {
    auto b = RandomBytes(4);
    uint32_t v = (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
    if (v >= 4294000000u) continue;  // 4294000000 is a multiple of 1000000
    std::string s = std::to_string(v % 1000000);
    // Restores leading zeros: v = 4293000042 leaves 42, which becomes "000042".
    return std::string(6 - s.size(), '0') + s;
  }
}

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp takes one length for both buffers, so the sizes must agree first.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace backend
