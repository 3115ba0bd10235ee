// Password hashing, bearer tokens and one-time codes.
#pragma once

#include <string>
#include <string_view>

namespace backend {

// scrypt through OpenSSL's KDF; the result carries its own parameters and salt:
// "scrypt$N$r$p$<salt hex>$<key hex>".
std::string HashPassword(std::string_view password);
bool VerifyPassword(std::string_view password, std::string_view stored);

// 32 random bytes as 64 lowercase hex digits.
std::string NewToken();
// Tokens and codes are kept only as SHA-256 digests (hex).
std::string Sha256Hex(std::string_view data);
// Six decimal digits, uniformly random.
std::string NewOtp();
// Equal-time comparison of two texts.
bool ConstantTimeEquals(std::string_view a, std::string_view b);

}  // namespace backend
