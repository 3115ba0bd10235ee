// The rtnetlink parser over any datagram.
#include <cstddef>
#include <cstdint>

#include "core/netwatch/netwatch_posix.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  core::netwatch::RtnetlinkParser parser;
  (void)parser.Parse({data, size});
  (void)parser.Parse({data, size});  // with the links of the first pass known
  return 0;
}
