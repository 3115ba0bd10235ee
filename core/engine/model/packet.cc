/*
 * Translates between wire bytes and the packet record. Parsing takes the opcode and key ID from
 * the first byte, then reads control and ACK packets field by field, while other packets keep
 * their remaining bytes as an opaque payload. Serialising writes the control and ACK fields in the
 * same order as they are read, so the two sides must change together.
 */
#include "core/engine/model/packet.h"

#include <cinttypes>

#include "core/engine/bytesx/bytesx.h"

namespace engine::model {

const Error ErrPacketTooShort = Error::NewError("openvpn: packet too short");
const Error ErrEmptyPayload = Error::NewError("openvpn: empty payload");
const Error ErrParsePacket = Error::NewError("openvpn: packet parse error");
const Error ErrMarshalPacket = Error::NewError("cannot marshal packet");

// An ACK (5) counts as neither control nor data, so callers that accept it test for it separately.
bool Opcode::IsControl() const {
  switch (value) {
    case 1:
    case 2:
    case 3:
    case 4:
    case 7:
    case 8: return true;
    default: return false;
  }
}

bool Opcode::IsData() const { return value == 6 || value == 9; }

std::string Opcode::String() const {
  switch (value) {
    case 1: return "P_CONTROL_HARD_RESET_CLIENT_V1";
    case 2: return "P_CONTROL_HARD_RESET_SERVER_V1";
    case 3: return "P_CONTROL_SOFT_RESET_V1";
    case 4: return "P_CONTROL_V1";
    case 5: return "P_ACK_V1";
    case 6: return "P_DATA_V1";
    case 7: return "P_CONTROL_HARD_RESET_CLIENT_V2";
    case 8: return "P_CONTROL_HARD_RESET_SERVER_V2";
    case 9: return "P_DATA_V2";
    default: return "P_UNKNOWN";
  }
}

Packet NewPacket(Opcode opcode, uint8_t keyID, std::vector<uint8_t> payload) {
  Packet p;
  p.Opcode = opcode;
  p.KeyID = keyID;
  p.Payload = std::move(payload);
  return p;
}

namespace {

Result<Packet> parseControlOrACKPacket(Opcode opcode, uint8_t keyID,
                                       std::span<const uint8_t> body) {
  if (body.empty()) return ErrEmptyPayload;
  if (!opcode.IsControl() && opcode != P_ACK_V1) {
    return ErrParsePacket.WithDetail("expected control/ack packet");
  }
  Packet p = NewPacket(opcode, keyID, {});
  bytesx::Reader r(body);

  if (Error err = r.ReadFull(p.LocalSessionID); err) {
    return ErrParsePacket.WithDetail("bad sessionID: " + err.Text());
  }
  // The count is a single byte, so a hostile or broken packet can make the reserve below ask for
  // 255 entries at most.
  auto count = r.ReadByte();
  if (!count.Ok()) return ErrParsePacket.WithDetail("bad ack: " + count.Err().Text());
  p.ACKs.reserve(*count);
  for (unsigned i = 0; i < *count; ++i) {
    auto id = bytesx::ReadUint32(r);
    if (!id.Ok()) return ErrParsePacket.WithDetail("cannot parse ack id: " + id.Err().Text());
    p.ACKs.push_back(*id);
  }
  // The remote session ID is on the wire only when ACKs are. Reading it regardless would swallow
  // the packet ID and the start of the payload.
  if (*count > 0) {
    if (Error err = r.ReadFull(p.RemoteSessionID); err) {
      return ErrParsePacket.WithDetail("bad remote sessionID: " + err.Text());
    }
  }
  // A pure ACK has no packet ID of its own, so ID stays 0 and what follows goes to the payload.
  if (opcode != P_ACK_V1) {
    auto id = bytesx::ReadUint32(r);
    if (!id.Ok()) return ErrParsePacket.WithDetail("bad packetID: " + id.Err().Text());
    p.ID = *id;
  }
  auto rest = r.Rest();
  p.Payload.assign(rest.begin(), rest.end());
  return p;
}

}  // namespace

Result<Packet> ParsePacket(std::span<const uint8_t> buf) {
  if (buf.size() < 2) return ErrPacketTooShort;
  // The opcode is the high 5 bits and the key ID the low 3: 0x4A gives opcode 9 and key ID 2.
  Opcode opcode(buf[0] >> 3);
  uint8_t keyID = buf[0] & 0x07;
  auto body = buf.subspan(1);
  PeerID peer{};
  if (opcode == P_DATA_V2) {
    // The header here is 4 bytes, the first byte plus a 3-byte peer ID; a packet of exactly 4
    // bytes parses with an empty payload.
    if (buf.size() < 4) return ErrPacketTooShort;
    peer = {buf[1], buf[2], buf[3]};
    body = buf.subspan(4);
  }
  if (opcode.IsControl() || opcode == P_ACK_V1) {
    return parseControlOrACKPacket(opcode, keyID, body);
  }
  // Opcodes outside the table arrive here as well as data, so a successful parse does not prove
  // the opcode is known.
  Packet p = NewPacket(opcode, keyID, std::vector<uint8_t>(body.begin(), body.end()));
  p.PeerID = peer;
  return p;
}

Result<std::vector<uint8_t>> Packet::Bytes() const {
  if (IsData()) return Payload;
  // The count goes out as one byte, where 256 would wrap to 0 and the reader would misplace the
  // fields after it.
  if (ACKs.size() > 255) return ErrMarshalPacket.WithDetail("too many ACKs");
  std::vector<uint8_t> out;
  // An upper bound, since the last two fixed fields may be left out: 2 ACKs and 10 payload bytes
  // reserve 40.
  out.reserve(1 + 8 + 1 + 4 * ACKs.size() + 8 + 4 + Payload.size());
  out.push_back(static_cast<uint8_t>((Opcode.value << 3) | (KeyID & 0x07)));
  out.insert(out.end(), LocalSessionID.begin(), LocalSessionID.end());
  out.push_back(static_cast<uint8_t>(ACKs.size()));
  for (PacketID id : ACKs) bytesx::WriteUint32(out, id);
  if (!ACKs.empty()) out.insert(out.end(), RemoteSessionID.begin(), RemoteSessionID.end());
  if (Opcode != P_ACK_V1) bytesx::WriteUint32(out, ID);
  out.insert(out.end(), Payload.begin(), Payload.end());
  return out;
}

void Packet::Log(Logger& logger, Direction direction) const {
  const char* arrow;
  switch (direction) {
    case DirectionIncoming: arrow = "<"; break;
    case DirectionOutgoing: arrow = ">"; break;
    default: logger.Warnf("wrong direction: %d", static_cast<int>(direction)); return;
  }
  std::string acks = "[";
  for (size_t i = 0; i < ACKs.size(); ++i) {
    if (i) acks += ' ';
    acks += std::to_string(ACKs[i]);
  }
  acks += ']';
  logger.Debugf("%s %s {id=%" PRIu32 ", acks=%s} localID=%s remoteID=%s [%zu bytes]", arrow,
                Opcode.String().c_str(), ID, acks.c_str(), bytesx::Hex(LocalSessionID).c_str(),
                bytesx::Hex(RemoteSessionID).c_str(), Payload.size());
}

}  // namespace engine::model
