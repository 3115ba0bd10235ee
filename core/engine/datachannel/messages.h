// What the data channel carries besides the tunnel's IP packets: the
// keepalive ping and the OCC messages, both recognised by a fixed 16-byte
// prefix that no IP packet starts with.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace engine::datachannel {

// The whole payload of a keepalive ping ("ping" / "keepalive"), sent when
// nothing else was sent for a while; the peer drops it after decryption.
inline constexpr std::array<uint8_t, 16> kPingPayload = {
    0x2a, 0x18, 0x7b, 0xf3, 0x64, 0x1e, 0xb4, 0xcb, 0x07, 0xed, 0x2d, 0x0a, 0x98, 0x1f, 0xc7, 0x48};

// The start of every OCC (options consistency check) message; an opcode
// byte follows.
inline constexpr std::array<uint8_t, 16> kOCCMagic = {
    0x28, 0x7f, 0x34, 0x6b, 0xd4, 0xef, 0x7a, 0x81, 0x2d, 0x56, 0xb8, 0xd3, 0xaf, 0xc5, 0x45, 0x9c};

// OCC opcodes: a request for the peer's options string, which the peer
// answers at once (a probe of whether it still knows the session), and the
// exit a peer announces (explicit-exit-notify on the data channel).
inline constexpr uint8_t kOCCRequest = 0;
inline constexpr uint8_t kOCCExit = 6;

// The whole payload of an OCC request.
std::vector<uint8_t> OCCRequestPayload();

enum class DataMessage {
  kIPPacket,  // for the tunnel
  kPing,      // the peer's keepalive
  kOCCExit,   // the peer is going away
  kOCCOther,  // an OCC message we do not act on
};

// What a decrypted payload is.
DataMessage ClassifyPayload(std::span<const uint8_t> payload);

}  // namespace engine::datachannel
