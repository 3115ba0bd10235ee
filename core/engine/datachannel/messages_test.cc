/*
 * Runs a table of payloads through ClassifyPayload, pairing each special message with near misses
 * that must count as IP packets.
 */
#include "core/engine/datachannel/messages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace engine::datachannel {
namespace {

std::vector<uint8_t> Join(std::span<const uint8_t> a, std::initializer_list<uint8_t> b = {}) {
  std::vector<uint8_t> out(a.begin(), a.end());
  for (uint8_t x : b) out.push_back(x);
  return out;
}

TEST(DataMessages, PingAndOCCAreToldFromIPPackets) {
  std::vector<uint8_t> almostPing = Join(kPingPayload);
  // Flips the lowest bit, 0x48 to 0x49: the length still matches, so only a comparison reaching
  // the last byte tells it from a ping.
  almostPing[15] ^= 1;
  std::vector<uint8_t> almostOCC = Join(kOCCMagic, {kOCCExit});
  // 0x28 becomes 0x29 while the exit opcode stays in place, so the opcode alone must not be
  // enough.
  almostOCC[0] ^= 1;
  struct Case {
    const char* name;
    std::vector<uint8_t> payload;
    DataMessage want;
  } cases[] = {
      {"ping", Join(kPingPayload), DataMessage::kPing},
      {"ping with a byte more", Join(kPingPayload, {0}), DataMessage::kIPPacket},
      {"ping with its last byte changed", almostPing, DataMessage::kIPPacket},
      {"OCC exit", Join(kOCCMagic, {kOCCExit}), DataMessage::kOCCExit},
      {"OCC exit with bytes after it", Join(kOCCMagic, {kOCCExit, 1, 2}), DataMessage::kOCCExit},
      {"OCC request", Join(kOCCMagic, {0}), DataMessage::kOCCOther},
      {"OCC reply with options", Join(kOCCMagic, {1, 'V', '4', 0}), DataMessage::kOCCOther},
      {"OCC magic without an opcode", Join(kOCCMagic), DataMessage::kIPPacket},
      {"OCC magic changed", almostOCC, DataMessage::kIPPacket},
      {"IPv4 packet",
       {0x45, 0, 0, 20, 0, 0, 0, 0, 64, 17, 0, 0, 10, 8, 0, 1, 10, 8, 0, 2},
       DataMessage::kIPPacket},
      {"empty", {}, DataMessage::kIPPacket},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, and the trace names the row that failed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ClassifyPayload(c.payload), c.want);
  }
}

}  // namespace
}  // namespace engine::datachannel
