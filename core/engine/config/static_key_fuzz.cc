// Arbitrary text given as a tls-auth or tls-crypt key gives the 256 key
// bytes or an error, never a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/engine/config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto key =
      engine::config::ParseStaticKey(std::string_view(reinterpret_cast<const char*>(data), size));
  if (key.Ok() && key->size() != 256) std::abort();
  return 0;
}
