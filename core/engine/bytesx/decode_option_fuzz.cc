// Decoding arbitrary bytes gives a string or an error, never a crash; a
// decoded string encodes back to a prefix of the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/engine/bytesx/bytesx.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  auto r = engine::bytesx::DecodeOptionStringFromBytes(in);
  if (!r.Ok()) return 0;
  auto enc = engine::bytesx::EncodeOptionStringToBytes(*r);
  if (!enc.Ok() || enc->size() > size || std::memcmp(enc->data(), data, enc->size()) != 0) {
    std::abort();
  }
  return 0;
}
