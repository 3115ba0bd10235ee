// The OpenVPN packet record and its wire format.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/engine/model/logger.h"
#include "core/engine/model/state.h"
#include "core/engine/runtimex/error.h"

namespace engine::model {

extern const Error ErrPacketTooShort;  // "openvpn: packet too short"
extern const Error ErrEmptyPayload;    // "openvpn: empty payload"
extern const Error ErrParsePacket;     // "openvpn: packet parse error"
extern const Error ErrMarshalPacket;   // "cannot marshal packet"

// Packet kind; only the low 5 bits travel on the wire.
struct Opcode {
  uint8_t value = 0;

  constexpr Opcode() = default;
  constexpr Opcode(uint8_t v) : value(v) {}             // NOLINT(google-explicit-constructor)
  constexpr operator uint8_t() const { return value; }  // NOLINT

  bool IsControl() const;
  bool IsData() const;
  std::string String() const;  // "P_UNKNOWN" outside the table
};

inline constexpr Opcode P_CONTROL_HARD_RESET_CLIENT_V1{1};
inline constexpr Opcode P_CONTROL_HARD_RESET_SERVER_V1{2};
inline constexpr Opcode P_CONTROL_SOFT_RESET_V1{3};
inline constexpr Opcode P_CONTROL_V1{4};
inline constexpr Opcode P_ACK_V1{5};
inline constexpr Opcode P_DATA_V1{6};
inline constexpr Opcode P_CONTROL_HARD_RESET_CLIENT_V2{7};
inline constexpr Opcode P_CONTROL_HARD_RESET_SERVER_V2{8};
inline constexpr Opcode P_DATA_V2{9};

inline std::string String(Opcode op) { return op.String(); }

using SessionID = std::array<uint8_t, 8>;
using PacketID = uint32_t;
using PeerID = std::array<uint8_t, 3>;  // big-endian 24 bits

struct Packet {
  model::Opcode Opcode;
  uint8_t KeyID = 0;  // low 3 bits used
  model::PeerID PeerID{};
  SessionID LocalSessionID{};
  std::vector<PacketID> ACKs;
  SessionID RemoteSessionID{};
  PacketID ID = 0;
  std::vector<uint8_t> Payload;

  bool IsControl() const { return Opcode.IsControl(); }
  bool IsData() const { return Opcode.IsData(); }

  // The wire form. Data packets are exactly their Payload (already laid
  // out by the data channel); control and ACK packets are serialised from
  // the fields. Fails only with 256 or more ACKs.
  Result<std::vector<uint8_t>> Bytes() const;

  // One debug line describing the packet, or a warning for a bad direction.
  void Log(Logger& logger, Direction direction) const;
};

// A packet with opcode, key ID and payload set, everything else zero.
Packet NewPacket(Opcode opcode, uint8_t keyID, std::vector<uint8_t> payload);

// One received datagram or stream frame. Malformed input is an error,
// never a crash.
Result<Packet> ParsePacket(std::span<const uint8_t> buf);

}  // namespace engine::model
