// Thin, keyed wrappers over OpenSSL's AES-GCM, AES-CBC, AES-CTR,
// ChaCha20-Poly1305 and HMAC. Nothing of OpenSSL leaks past this header. Each object is keyed once
// and used by one direction (one worker) at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "core/engine/runtimex/error.h"

namespace engine::datachannel {

using Bytes = std::vector<uint8_t>;

enum class HashKind { kSHA1, kSHA256, kSHA512, kMD5 };
size_t HashSize(HashKind h);

class Hmac {
 public:
  static Result<std::unique_ptr<Hmac>> New(HashKind h, std::span<const uint8_t> key);
  ~Hmac();
  Hmac(const Hmac&) = delete;
  Hmac& operator=(const Hmac&) = delete;

  size_t Size() const { return size_; }
  // HMAC over the concatenation of the parts; `out` gets Size() bytes.
  Error Sum(std::initializer_list<std::span<const uint8_t>> parts, uint8_t* out);

 private:
  Hmac() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
  size_t size_ = 0;
};

// One-shot HMAC.
Bytes HmacOnce(HashKind h, std::span<const uint8_t> key, std::span<const uint8_t> data);

// CTR serves the control channel's tls-crypt only. GCM and ChaCha20-Poly1305
// are the AEAD ciphers, used alike (12-byte nonce, 16-byte tag).
enum class CipherMode { kCBC, kGCM, kCTR, kChaCha20Poly1305 };

class CipherKey {
 public:
  static constexpr size_t kBlockSize = 16;
  static constexpr size_t kTagSize = 16;
  static constexpr size_t kGCMNonceSize = 12;

  // `key` must be 16, 24 or 32 bytes for AES, 32 for ChaCha20-Poly1305.
  static Result<std::unique_ptr<CipherKey>> New(CipherMode mode, std::span<const uint8_t> key);
  ~CipherKey();
  CipherKey(const CipherKey&) = delete;
  CipherKey& operator=(const CipherKey&) = delete;

  // AEAD: out gets ciphertext (same length as plaintext); tag 16 bytes.
  Error Seal(std::span<const uint8_t> nonce, std::span<const uint8_t> ad,
             std::span<const uint8_t> plaintext, uint8_t* out, uint8_t* tag);
  // AEAD: an error when authentication fails.
  Error Open(std::span<const uint8_t> nonce, std::span<const uint8_t> ad,
             std::span<const uint8_t> ciphertext, std::span<const uint8_t> tag, uint8_t* out);
  // CBC without padding: input must be whole blocks; out the same length.
  Error EncryptCBC(std::span<const uint8_t> iv, std::span<const uint8_t> in, uint8_t* out);
  Error DecryptCBC(std::span<const uint8_t> iv, std::span<const uint8_t> in, uint8_t* out);
  // CTR: encrypts or decrypts (the same operation) any length; `iv` is the
  // 16-byte initial counter block.
  Error XorCTR(std::span<const uint8_t> iv, std::span<const uint8_t> in, uint8_t* out);

 private:
  CipherKey() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Constant-time comparison.
bool ConstantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b);

// Secure random bytes from the operating system.
Error SystemRandom(uint8_t* out, size_t n);

}  // namespace engine::datachannel
