/*
 * Pins the packet wire format in both directions: what Bytes writes, what ParsePacket accepts, and
 * which error each kind of cut input gives. Expected packets are spelled out field by field with
 * Concat and Of, so the tests on Bytes do not lean on the parser, nor the malformed-input tests on
 * the serialiser. The layout they hold is an opcode and key ID byte, local session ID, ACK count,
 * ACK IDs, remote session ID if there are ACKs, packet ID unless the opcode is P_ACK_V1, then
 * payload. Opcode classes, log lines and the choice of data opcode are covered as well.
 */
#include "core/engine/model/packet.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/engine/model/capture_logger.h"
#include "core/engine/model/tunnelinfo.h"

namespace engine::model {
namespace {

using Bytes = std::vector<uint8_t>;

// The two IDs share no byte at the same position, so swapping local and remote shows up as a
// mismatch.
const SessionID kLocal{1, 2, 3, 4, 5, 6, 7, 8};
const SessionID kRemote{0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6, 0x07, 0x18};

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes Of(const SessionID& s) { return Bytes(s.begin(), s.end()); }

TEST(OpcodeTest, NamesAndClasses) {
  struct Case {
    uint8_t value;
    const char* name;
    bool control;
    bool data;
  };
  // P_ACK_V1 is neither control nor data, so code that branches on IsControl has to handle it
  // separately. 10 is the first value past the named ones, and 31 is the largest that fits in the
  // five bits above the key ID.
  const Case cases[] = {
      {0, "P_UNKNOWN", false, false},
      {1, "P_CONTROL_HARD_RESET_CLIENT_V1", true, false},
      {2, "P_CONTROL_HARD_RESET_SERVER_V1", true, false},
      {3, "P_CONTROL_SOFT_RESET_V1", true, false},
      {4, "P_CONTROL_V1", true, false},
      {5, "P_ACK_V1", false, false},
      {6, "P_DATA_V1", false, true},
      {7, "P_CONTROL_HARD_RESET_CLIENT_V2", true, false},
      {8, "P_CONTROL_HARD_RESET_SERVER_V2", true, false},
      {9, "P_DATA_V2", false, true},
      {10, "P_UNKNOWN", false, false},
      {31, "P_UNKNOWN", false, false},
  };
  for (const auto& c : cases) {
    Opcode op(c.value);
    EXPECT_EQ(op.String(), c.name) << int(c.value);
    EXPECT_EQ(op.IsControl(), c.control) << int(c.value);
    EXPECT_EQ(op.IsData(), c.data) << int(c.value);
    // The packet's own IsControl must agree with its opcode's.
    EXPECT_EQ(NewPacket(op, 0, {}).IsControl(), c.control);
  }
}

TEST(PacketBytesTest, ClientHardResetIs14Bytes) {
  Packet p = NewPacket(P_CONTROL_HARD_RESET_CLIENT_V2, 0, {});
  p.LocalSessionID = kLocal;
  auto b = p.Bytes();
  ASSERT_TRUE(b.Ok());
  // 0x38 is opcode 7 shifted left by 3 with key ID 0. The sizes add up to 1 + 8 + 1 + 4 = 14: with
  // no ACKs the packet ID directly follows the zero count.
  EXPECT_EQ(*b, Concat({{0x38}, Of(kLocal), {0x00}, {0, 0, 0, 0}}));
}

TEST(PacketBytesTest, AckOfOnePacketIs22Bytes) {
  Packet p = NewPacket(P_ACK_V1, 0, {});
  p.LocalSessionID = kLocal;
  p.RemoteSessionID = kRemote;
  p.ACKs = {1};
  p.ID = 99;  // ACKs carry no packet ID on the wire
  auto b = p.Bytes();
  ASSERT_TRUE(b.Ok());
  // 0x28 is opcode 5 shifted left by 3, and the sizes are 1 + 8 + (1 + 4) + 8 = 22. Writing the ID
  // of 99 would add four bytes and break the comparison.
  EXPECT_EQ(*b, Concat({{0x28}, Of(kLocal), {0x01, 0, 0, 0, 1}, Of(kRemote)}));
}

TEST(PacketBytesTest, KeyIDAndControlLayout) {
  // Only the low three bits of the key ID survive: 0x0D is binary 1101, and 1101 & 111 = 101,
  // which is 5. Without the mask, bit 3 would spill into the opcode.
  Packet p = NewPacket(P_CONTROL_V1, 0x0D, {0xEE, 0xFF});  // key ID masked to 5
  p.LocalSessionID = kLocal;
  p.RemoteSessionID = kRemote;
  // Four different bytes in one ACK and in the packet ID make the big-endian order visible; a
  // repeated or zero byte would hide a swap.
  p.ACKs = {0x01020304, 7};
  p.ID = 0x0A0B0C0D;
  EXPECT_EQ(*p.Bytes(), Concat({{(4 << 3) | 5},
                                Of(kLocal),
                                {2, 1, 2, 3, 4, 0, 0, 0, 7},
                                Of(kRemote),
                                {0x0A, 0x0B, 0x0C, 0x0D, 0xEE, 0xFF}}));
  // Without ACKs the remote session ID is not on the wire.
  p.ACKs.clear();
  EXPECT_EQ(*p.Bytes(),
            Concat({{(4 << 3) | 5}, Of(kLocal), {0}, {0x0A, 0x0B, 0x0C, 0x0D, 0xEE, 0xFF}}));
}

TEST(PacketBytesTest, DataPacketsAreTheirPayload) {
  for (Opcode op : {P_DATA_V1, P_DATA_V2}) {
    // The payload starts with 0x48, which reads as opcode 9 and key ID 0. It must come out
    // unchanged even for P_DATA_V1 with key ID 3, which shows that Bytes adds no header to data
    // packets.
    Packet p = NewPacket(op, 3, {0x48, 0x00, 0x00, 0x05, 0xAA});
    p.LocalSessionID = kLocal;  // ignored for data
    p.ACKs = {1, 2};
    EXPECT_EQ(*p.Bytes(), p.Payload) << op.String();
  }
}

TEST(PacketBytesTest, AtMost255ACKs) {
  Packet p = NewPacket(P_ACK_V1, 0, {});
  // 255 is the most the one-byte count can hold. The size is 1 + 8 + 1 + 1020 + 8 = 1038 bytes.
  p.ACKs.assign(255, 42);
  auto ok = p.Bytes();
  ASSERT_TRUE(ok.Ok());
  EXPECT_EQ(ok->size(), 1 + 8 + 1 + 255 * 4 + 8u);
  // The count sits at index 9, after the opcode byte and the eight session ID bytes.
  EXPECT_EQ((*ok)[9], 255);

  // A 256th ACK would wrap the count byte to 0, so Bytes has to refuse it rather than write a
  // packet that parses differently.
  p.ACKs.push_back(42);
  auto bad = p.Bytes();
  ASSERT_FALSE(bad.Ok());
  EXPECT_TRUE(bad.Err().Is(ErrMarshalPacket));
  EXPECT_EQ(bad.Err().Text(), "cannot marshal packet: too many ACKs");
}

TEST(ParsePacketTest, RoundTripsControlAndAckPackets) {
  struct Case {
    Opcode op;
    std::vector<PacketID> acks;
    Bytes payload;
  };
  // The rows cover an empty, a short and a full ACK list. 0 is a valid ACK ID, and 0xFFFFFFFF
  // checks that all 32 bits survive.
  const Case cases[] = {
      {P_CONTROL_HARD_RESET_CLIENT_V2, {}, {}},
      {P_CONTROL_HARD_RESET_SERVER_V2, {0}, {}},
      {P_CONTROL_V1, {1, 2, 0xFFFFFFFF}, {0x16, 0x03, 0x01}},
      {P_CONTROL_SOFT_RESET_V1, {}, {9}},
      {P_ACK_V1, {5}, {}},
      {P_ACK_V1, std::vector<PacketID>(255, 3), {}},
      {P_ACK_V1, {}, {}},
      {P_ACK_V1, {5}, {0xAB, 0xCD}},  // whatever follows is the payload
      {P_ACK_V1, {}, {0xAB}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op.String() + " acks=" + std::to_string(c.acks.size()));
    Packet p = NewPacket(c.op, 6, c.payload);
    p.LocalSessionID = kLocal;
    p.RemoteSessionID = kRemote;
    p.ACKs = c.acks;
    // An ACK's ID is not sent, so parsing gives 0 back. A non-zero ID here would make the
    // comparison of IDs below fail for P_ACK_V1.
    p.ID = c.op == P_ACK_V1 ? 0 : 0xDEADBEEF;
    auto wire = p.Bytes();
    ASSERT_TRUE(wire.Ok());
    auto back = ParsePacket(*wire);
    ASSERT_TRUE(back.Ok()) << back.Err().Text();
    EXPECT_EQ(back->Opcode, c.op);
    EXPECT_EQ(back->KeyID, 6);
    EXPECT_EQ(back->LocalSessionID, kLocal);
    EXPECT_EQ(back->ACKs, c.acks);
    // With no ACKs the remote session ID is not sent, so the parsed packet keeps the all-zero
    // default although the sender had one set.
    EXPECT_EQ(back->RemoteSessionID, c.acks.empty() ? SessionID{} : kRemote);
    EXPECT_EQ(back->ID, p.ID);
    EXPECT_EQ(back->Payload, c.payload);
  }
}

TEST(ParsePacketTest, AckWithNoACKsIs10Bytes) {
  // The same bytes under a control opcode are an error, because a packet ID must follow there; for
  // P_ACK_V1 the input may end right after the count.
  Bytes wire = Concat({{0x28}, Of(kLocal), {0x00}});
  ASSERT_EQ(wire.size(), 10u);
  auto p = ParsePacket(wire);
  ASSERT_TRUE(p.Ok());
  EXPECT_EQ(p->Opcode, P_ACK_V1);
  EXPECT_TRUE(p->ACKs.empty());
  EXPECT_EQ(p->RemoteSessionID, SessionID{});
  EXPECT_EQ(p->ID, 0u);
  EXPECT_TRUE(p->Payload.empty());
}

TEST(ParsePacketTest, DataAndUnknownOpcodesKeepTheirBody) {
  struct Case {
    const char* name;
    Bytes in;
    Opcode op;
    uint8_t key;
    PeerID peer;
    Bytes payload;
  };
  // The first byte splits into opcode and key ID: 0x4A is 9 << 3 | 2, and 0xFF is 31 << 3 | 7.
  // P_DATA_V2 then gives up three bytes as peer ID, while the other opcodes here keep everything
  // after the first byte. Parsing strips this header and Bytes does not put it back, so data
  // packets do not round-trip.
  const Case cases[] = {
      {"data v1", {0x31, 0xAA, 0xBB}, P_DATA_V1, 1, {}, {0xAA, 0xBB}},
      {"data v2", {0x4A, 0x00, 0x01, 0x02, 0xCC}, P_DATA_V2, 2, {0, 1, 2}, {0xCC}},
      {"data v2 empty body", {0x48, 0x0A, 0x0B, 0x0C}, P_DATA_V2, 0, {10, 11, 12}, {}},
      {"opcode 0", {0x00, 0x01}, Opcode(0), 0, {}, {0x01}},
      {"opcode 10", {0x50, 0x01}, Opcode(10), 0, {}, {0x01}},
      {"opcode 31", {0xFF, 0x01, 0x02}, Opcode(31), 7, {}, {0x01, 0x02}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = ParsePacket(c.in);
    ASSERT_TRUE(p.Ok()) << p.Err().Text();
    EXPECT_EQ(p->Opcode, c.op);
    EXPECT_EQ(p->KeyID, c.key);
    EXPECT_EQ(p->PeerID, c.peer);
    EXPECT_EQ(p->Payload, c.payload);
  }
}

TEST(ParsePacketTest, ShortAndMalformedInput) {
  struct Case {
    const char* name;
    Bytes in;
    const Error* sentinel;
    std::string text;
  };
  const Bytes sid = Of(kLocal);
  // After the length checks, the error text tells where the input ended: "EOF" when no byte of the
  // field was left, "unexpected EOF" when only some were. For "ack id cut" the count promises two
  // IDs; the first is whole and the second has two of its four bytes. P_DATA_V2 needs four bytes,
  // its header alone.
  const Case cases[] = {
      {"empty", {}, &ErrPacketTooShort, "openvpn: packet too short"},
      {"one byte control", {0x20}, &ErrPacketTooShort, "openvpn: packet too short"},
      {"one byte data", {0x30}, &ErrPacketTooShort, "openvpn: packet too short"},
      {"data v2 of 3 bytes", {0x48, 0, 0}, &ErrPacketTooShort, "openvpn: packet too short"},
      {"sessionID cut",
       {0x20, 1, 2, 3},
       &ErrParsePacket,
       "openvpn: packet parse error: bad sessionID: unexpected EOF"},
      {"no ack count", Concat({{0x20}, sid}), &ErrParsePacket,
       "openvpn: packet parse error: bad ack: EOF"},
      {"no ack ids", Concat({{0x28}, sid, {2}}), &ErrParsePacket,
       "openvpn: packet parse error: cannot parse ack id: EOF"},
      {"ack id cut", Concat({{0x28}, sid, {2, 0, 0, 0, 1, 0, 0}}), &ErrParsePacket,
       "openvpn: packet parse error: cannot parse ack id: unexpected EOF"},
      {"no remote sessionID", Concat({{0x28}, sid, {1, 0, 0, 0, 1}}), &ErrParsePacket,
       "openvpn: packet parse error: bad remote sessionID: EOF"},
      {"remote sessionID cut", Concat({{0x28}, sid, {1, 0, 0, 0, 1}, {9, 9, 9}}), &ErrParsePacket,
       "openvpn: packet parse error: bad remote sessionID: unexpected EOF"},
      {"no packetID", Concat({{0x20}, sid, {0}}), &ErrParsePacket,
       "openvpn: packet parse error: bad packetID: EOF"},
      {"packetID cut", Concat({{0x20}, sid, {0}, {0, 0, 1}}), &ErrParsePacket,
       "openvpn: packet parse error: bad packetID: unexpected EOF"},
      {"hard reset packetID cut", Concat({{0x38}, sid, {0}, {0}}), &ErrParsePacket,
       "openvpn: packet parse error: bad packetID: unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = ParsePacket(c.in);
    ASSERT_FALSE(p.Ok());
    // Callers can match the sentinel whatever detail the text adds, so both are checked.
    EXPECT_TRUE(p.Err().Is(*c.sentinel));
    EXPECT_EQ(p.Err().Text(), c.text);
  }
}

TEST(PacketLogTest, DebugLineAndBadDirection) {
  Packet p = NewPacket(P_CONTROL_V1, 0, Bytes(5, 0));
  p.LocalSessionID = kLocal;
  p.RemoteSessionID = kRemote;
  p.ACKs = {1, 2, 3};
  p.ID = 4;
  CaptureLogger log;
  p.Log(log, DirectionOutgoing);
  // The log line prints the remote session ID even with no ACKs, although the wire form would
  // leave it out.
  p.ACKs.clear();
  p.Log(log, DirectionIncoming);
  // 7 is outside the enum. It must give one warning and no packet line, hence three lines in
  // total.
  p.Log(log, static_cast<Direction>(7));
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].level, "debug");
  EXPECT_EQ(lines[0].msg,
            "> P_CONTROL_V1 {id=4, acks=[1 2 3]} localID=0102030405060708 "
            "remoteID=a1b2c3d4e5f60718 [5 bytes]");
  EXPECT_EQ(lines[1].msg,
            "< P_CONTROL_V1 {id=4, acks=[]} localID=0102030405060708 "
            "remoteID=a1b2c3d4e5f60718 [5 bytes]");
  EXPECT_EQ(lines[2].level, "warn");
  EXPECT_EQ(lines[2].msg, "wrong direction: 7");
}

TEST(TunnelInfoTest, DataOpcodeFollowsPeerID) {
  // A fresh TunnelInfo has HasPeerID false, so PeerID being 0 does not count as assigned.
  TunnelInfo ti;
  EXPECT_EQ(ti.DataOpcode(), P_DATA_V1);
  ti.HasPeerID = true;  // peer ID 0 is still an assigned peer ID
  EXPECT_EQ(ti.DataOpcode(), P_DATA_V2);
}

}  // namespace
}  // namespace engine::model
