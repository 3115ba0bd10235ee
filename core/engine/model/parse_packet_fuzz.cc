// Parsing arbitrary bytes gives a packet or an error, never a crash. A
// parsed control or ACK packet serialises back to exactly its input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/engine/model/packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  auto p = engine::model::ParsePacket(in);
  if (!p.Ok()) return 0;
  if (p->IsControl() || p->Opcode == engine::model::P_ACK_V1) {
    auto wire = p->Bytes();
    if (!wire.Ok() || *wire != std::vector<uint8_t>(in.begin(), in.end())) std::abort();
  }
  return 0;
}
