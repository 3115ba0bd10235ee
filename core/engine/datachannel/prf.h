// TLS 1.0 pseudo-random function (RFC 2246, section 5), used to expand the
// key-method-2 randoms into the data-channel keys.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace engine::datachannel {

// P_MD5(S1, label+seed) XOR P_SHA1(S2, label+seed), n bytes.
std::vector<uint8_t> Prf(std::span<const uint8_t> secret, std::string_view label,
                         std::span<const uint8_t> seed, size_t n);

}  // namespace engine::datachannel
