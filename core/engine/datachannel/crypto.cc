/*
 * Runs the data channel's HMACs and ciphers on OpenSSL contexts that are keyed once and then
 * reused. New looks up the algorithm by name, loads the key and returns the object only if those
 * steps succeed. Later calls re-initialise the context with a null key, which keeps the key but
 * starts a fresh MAC, nonce or IV. A CipherKey has one context for encrypting and one for
 * decrypting, so Seal and Open share no OpenSSL state, while two calls on the same context must
 * not overlap. Failed OpenSSL calls come back as an Error, or as empty bytes from HmacOnce.
 */
#include "core/engine/datachannel/crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <string>

namespace engine::datachannel {
namespace {

const Error kErrCrypto = Error::NewError("crypto failure");

// These names must agree with the lengths in HashSize, because Sum rejects a MAC whose length
// differs from size_.
const char* DigestName(HashKind h) {
  switch (h) {
    case HashKind::kSHA1: return "SHA1";
    case HashKind::kSHA256: return "SHA256";
    case HashKind::kSHA512: return "SHA512";
    case HashKind::kMD5: return "MD5";
  }
  // Reached only by a value outside the enum, as the four enumerators return above.
  return "SHA1";
}

// OpenSSL takes these lengths as int, so n must not exceed INT_MAX.
int ToInt(size_t n) { return static_cast<int>(n); }

bool IsAEAD(CipherMode m) { return m == CipherMode::kGCM || m == CipherMode::kChaCha20Poly1305; }

}  // namespace

// Lengths are in bytes: SHA512 gives 512 / 8 = 64. Callers of Sum size their buffer by this.
size_t HashSize(HashKind h) {
  switch (h) {
    case HashKind::kSHA1: return 20;
    case HashKind::kSHA256: return 32;
    case HashKind::kSHA512: return 64;
    case HashKind::kMD5: return 16;
  }
  return 0;
}

// Both free calls accept null, so an Impl left half built by a failing New is released correctly
// too.
struct Hmac::Impl {
  EVP_MAC* mac = nullptr;
  EVP_MAC_CTX* ctx = nullptr;
  ~Impl() {
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
  }
};

// Defined here because unique_ptr needs the complete Impl to delete it, and the header only
// declares it.
Hmac::~Hmac() = default;

Result<std::unique_ptr<Hmac>> Hmac::New(HashKind h, std::span<const uint8_t> key) {
  // The constructor is private, which make_unique cannot reach.
  std::unique_ptr<Hmac> out(new Hmac());
  out->impl_ = std::make_unique<Impl>();
  out->size_ = HashSize(h);
  out->impl_->mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (out->impl_->mac == nullptr) return kErrCrypto.WithDetail("no HMAC");
  out->impl_->ctx = EVP_MAC_CTX_new(out->impl_->mac);
  if (out->impl_->ctx == nullptr) return kErrCrypto.WithDetail("no HMAC context");
  OSSL_PARAM params[2];
  // Length 0 makes OpenSSL measure the string itself. It only reads the name, so the const_cast
  // changes nothing.
  params[0] =
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(DigestName(h)), 0);
  params[1] = OSSL_PARAM_construct_end();
  // An empty key is legal for HMAC; OpenSSL wants a non-null pointer.
  static const uint8_t kNoKey[1] = {0};
  const uint8_t* k = key.empty() ? kNoKey : key.data();
  if (EVP_MAC_init(out->impl_->ctx, k, key.size(), params) != 1) {
    return kErrCrypto.WithDetail("HMAC init");
  }
  return out;
}

// The parts are fed in order without being joined, and their boundaries do not count: {ab, c}
// gives the same MAC as {a, bc}. The reset comes first, so what an earlier failed call left behind
// cannot enter this one.
Error Hmac::Sum(std::initializer_list<std::span<const uint8_t>> parts, uint8_t* out) {
  // Re-initialising with no key keeps the key and resets the state.
  if (EVP_MAC_init(impl_->ctx, nullptr, 0, nullptr) != 1)
    return kErrCrypto.WithDetail("HMAC reset");
  for (auto p : parts) {
    // An empty span may carry a null pointer, so it is skipped; it would add nothing to the MAC.
    if (!p.empty() && EVP_MAC_update(impl_->ctx, p.data(), p.size()) != 1) {
      return kErrCrypto.WithDetail("HMAC update");
    }
  }
  size_t len = 0;
  if (EVP_MAC_final(impl_->ctx, out, &len, size_) != 1 || len != size_) {
    return kErrCrypto.WithDetail("HMAC final");
  }
  return Error();
}

// An empty result means failure, since a successful one has HashSize(h) bytes. Callers must check
// for it.
Bytes HmacOnce(HashKind h, std::span<const uint8_t> key, std::span<const uint8_t> data) {
  auto m = Hmac::New(h, key);
  if (!m.Ok()) return {};
  Bytes out((*m)->Size());
  if ((*m)->Sum({data}, out.data())) return {};
  return out;
}

struct CipherKey::Impl {
  CipherMode mode = CipherMode::kGCM;
  EVP_CIPHER* cipher = nullptr;
  EVP_CIPHER_CTX* enc = nullptr;
  EVP_CIPHER_CTX* dec = nullptr;
  ~Impl() {
    EVP_CIPHER_CTX_free(enc);
    EVP_CIPHER_CTX_free(dec);
    EVP_CIPHER_free(cipher);
  }
};

CipherKey::~CipherKey() = default;

// The key length picks the AES variant: 32 bytes with kGCM gives 32 * 8 = 256 and the name
// "AES-256-GCM". Other lengths are refused before anything is allocated.
Result<std::unique_ptr<CipherKey>> CipherKey::New(CipherMode mode, std::span<const uint8_t> key) {
  std::string name;
  if (mode == CipherMode::kChaCha20Poly1305) {
    if (key.size() != 32) return kErrCrypto.WithDetail("bad ChaCha20 key size");
    name = "ChaCha20-Poly1305";
  } else {
    if (key.size() != 16 && key.size() != 24 && key.size() != 32) {
      return kErrCrypto.WithDetail("bad AES key size");
    }
    const char* modeName = mode == CipherMode::kGCM   ? "GCM"
                           : mode == CipherMode::kCBC ? "CBC"
                                                      : "CTR";
    name = "AES-" + std::to_string(key.size() * 8) + "-" + modeName;
  }
  std::unique_ptr<CipherKey> out(new CipherKey());
  out->impl_ = std::make_unique<Impl>();
  Impl& im = *out->impl_;
  im.mode = mode;
  im.cipher = EVP_CIPHER_fetch(nullptr, name.c_str(), nullptr);
  im.enc = EVP_CIPHER_CTX_new();
  im.dec = EVP_CIPHER_CTX_new();
  if (im.cipher == nullptr || im.enc == nullptr || im.dec == nullptr) {
    return kErrCrypto.WithDetail("no cipher");
  }
  // Only the key is set here. The nonce or IV is null because each later call supplies its own.
  if (EVP_EncryptInit_ex2(im.enc, im.cipher, key.data(), nullptr, nullptr) != 1 ||
      EVP_DecryptInit_ex2(im.dec, im.cipher, key.data(), nullptr, nullptr) != 1) {
    return kErrCrypto.WithDetail("cipher init");
  }
  // With padding on, OpenSSL would append a whole block to block-aligned input, so 32 bytes would
  // become 48 and overrun an output buffer of the input's length. Decrypting would try to strip
  // padding as well.
  if (mode == CipherMode::kCBC) {
    EVP_CIPHER_CTX_set_padding(im.enc, 0);
    EVP_CIPHER_CTX_set_padding(im.dec, 0);
  }
  return out;
}

// The caller must not repeat a nonce under the same key; with these ciphers that breaks both
// secrecy and authentication. Nothing here keeps track of nonces.
Error CipherKey::Seal(std::span<const uint8_t> nonce, std::span<const uint8_t> ad,
                      std::span<const uint8_t> plaintext, uint8_t* out, uint8_t* tag) {
  EVP_CIPHER_CTX* c = impl_->enc;
  if (!IsAEAD(impl_->mode) || nonce.size() != kGCMNonceSize) {
    return kErrCrypto.WithDetail("bad AEAD use");
  }
  int len = 0;
  if (EVP_EncryptInit_ex2(c, nullptr, nullptr, nonce.data(), nullptr) != 1) {
    return kErrCrypto.WithDetail("AEAD nonce");
  }
  // A null output marks the bytes as associated data: authenticated but not encrypted. They must
  // go in before the plaintext.
  if (!ad.empty() && EVP_EncryptUpdate(c, nullptr, &len, ad.data(), ToInt(ad.size())) != 1) {
    return kErrCrypto.WithDetail("AEAD ad");
  }
  if (!plaintext.empty() &&
      EVP_EncryptUpdate(c, out, &len, plaintext.data(), ToInt(plaintext.size())) != 1) {
    return kErrCrypto.WithDetail("AEAD seal");
  }
  // The tag exists only once the final call has run, so the order of these two matters.
  if (EVP_EncryptFinal_ex(c, out + plaintext.size(), &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, kTagSize, tag) != 1) {
    return kErrCrypto.WithDetail("AEAD final");
  }
  return Error();
}

// Plaintext reaches out before the tag is checked, so the caller must discard out when this
// returns an error.
Error CipherKey::Open(std::span<const uint8_t> nonce, std::span<const uint8_t> ad,
                      std::span<const uint8_t> ciphertext, std::span<const uint8_t> tag,
                      uint8_t* out) {
  EVP_CIPHER_CTX* c = impl_->dec;
  if (!IsAEAD(impl_->mode) || nonce.size() != kGCMNonceSize || tag.size() != kTagSize) {
    return kErrCrypto.WithDetail("bad AEAD use");
  }
  int len = 0;
  if (EVP_DecryptInit_ex2(c, nullptr, nullptr, nonce.data(), nullptr) != 1) {
    return kErrCrypto.WithDetail("AEAD nonce");
  }
  if (!ad.empty() && EVP_DecryptUpdate(c, nullptr, &len, ad.data(), ToInt(ad.size())) != 1) {
    return kErrCrypto.WithDetail("AEAD ad");
  }
  if (!ciphertext.empty() &&
      EVP_DecryptUpdate(c, out, &len, ciphertext.data(), ToInt(ciphertext.size())) != 1) {
    return kErrCrypto.WithDetail("AEAD open");
  }
  // The expected tag has to be in place before the final call, which does the comparison.
  if (EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, kTagSize, const_cast<uint8_t*>(tag.data())) !=
      1) {
    return kErrCrypto.WithDetail("AEAD tag");
  }
  if (EVP_DecryptFinal_ex(c, out + ciphertext.size(), &len) != 1) {
    // A message of its own, not kErrCrypto, sets a forged or damaged packet apart from misuse or a
    // library failure.
    return Error::NewError("cipher: message authentication failed");
  }
  return Error();
}

// Input of 48 bytes is three blocks and passes; 50 bytes is refused. Empty input succeeds and
// writes nothing.
Error CipherKey::EncryptCBC(std::span<const uint8_t> iv, std::span<const uint8_t> in,
                            uint8_t* out) {
  EVP_CIPHER_CTX* c = impl_->enc;
  if (impl_->mode != CipherMode::kCBC || iv.size() != kBlockSize || in.size() % kBlockSize != 0) {
    return kErrCrypto.WithDetail("bad CBC use");
  }
  int len = 0;
  if (EVP_EncryptInit_ex2(c, nullptr, nullptr, iv.data(), nullptr) != 1 ||
      (!in.empty() && EVP_EncryptUpdate(c, out, &len, in.data(), ToInt(in.size())) != 1) ||
      EVP_EncryptFinal_ex(c, out + in.size(), &len) != 1) {
    return kErrCrypto.WithDetail("CBC encrypt");
  }
  return Error();
}

// Any padding the sender added stays in out for the caller to remove, and nothing here
// authenticates the data.
Error CipherKey::DecryptCBC(std::span<const uint8_t> iv, std::span<const uint8_t> in,
                            uint8_t* out) {
  EVP_CIPHER_CTX* c = impl_->dec;
  if (impl_->mode != CipherMode::kCBC || iv.size() != kBlockSize || in.size() % kBlockSize != 0) {
    return kErrCrypto.WithDetail("bad CBC use");
  }
  int len = 0;
  if (EVP_DecryptInit_ex2(c, nullptr, nullptr, iv.data(), nullptr) != 1 ||
      (!in.empty() && EVP_DecryptUpdate(c, out, &len, in.data(), ToInt(in.size())) != 1) ||
      EVP_DecryptFinal_ex(c, out + in.size(), &len) != 1) {
    return kErrCrypto.WithDetail("CBC decrypt");
  }
  return Error();
}

// Uses the encrypting context for both directions, because CTR XORs the same keystream either way.
// Each call starts again at iv and does not continue the previous call's counter.
Error CipherKey::XorCTR(std::span<const uint8_t> iv, std::span<const uint8_t> in, uint8_t* out) {
  EVP_CIPHER_CTX* c = impl_->enc;
  if (impl_->mode != CipherMode::kCTR || iv.size() != kBlockSize)
    return kErrCrypto.WithDetail("bad CTR use");
  int len = 0;
  if (EVP_EncryptInit_ex2(c, nullptr, nullptr, iv.data(), nullptr) != 1 ||
      (!in.empty() && EVP_EncryptUpdate(c, out, &len, in.data(), ToInt(in.size())) != 1) ||
      EVP_EncryptFinal_ex(c, out + in.size(), &len) != 1) {
    return kErrCrypto.WithDetail("CTR");
  }
  return Error();
}

bool ConstantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  // The early return reveals only that the lengths differ, not where the contents do. Two empty
  // spans compare equal.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Error SystemRandom(uint8_t* out, size_t n) {
  // Returning first means out may be null when nothing is asked for.
  if (n == 0) return Error();
  if (RAND_bytes(out, ToInt(n)) != 1) return Error::NewError("random source failed");
  return Error();
}

}  // namespace engine::datachannel
