// Feeds arbitrary client bytes to the proxy's protocol handlers. No tunnel
// is up, so every dial fails and no traffic leaves the process.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "core/proxy/proxy.h"
#include "core/proxy/test_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks how the input is split into reads, so that parsers
  // also see requests arriving a few bytes at a time.
  size_t chunk = data[0] % 8;
  std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
  core::proxy::handleClient(std::make_unique<core::proxy::MemConn>(std::move(input), chunk));
  return 0;
}
