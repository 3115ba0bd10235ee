/*
 * Sorts decrypted payloads by their leading bytes and builds the 17-byte OCC request.
 */
#include "core/engine/datachannel/messages.h"

#include <algorithm>

namespace engine::datachannel {

DataMessage ClassifyPayload(std::span<const uint8_t> payload) {
  if (std::ranges::equal(payload, kPingPayload)) return DataMessage::kPing;
  // Strictly longer than the magic, so the opcode read below exists; a bare 16-byte magic falls
  // through to kIPPacket.
  if (payload.size() > kOCCMagic.size() &&
      std::equal(kOCCMagic.begin(), kOCCMagic.end(), payload.begin())) {
    return payload[kOCCMagic.size()] == kOCCExit ? DataMessage::kOCCExit : DataMessage::kOCCOther;
  }
  return DataMessage::kIPPacket;
}

std::vector<uint8_t> OCCRequestPayload() {
  std::vector<uint8_t> p(kOCCMagic.begin(), kOCCMagic.end());
  p.push_back(kOCCRequest);
  return p;
}

}  // namespace engine::datachannel
