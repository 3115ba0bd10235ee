// Server input that reaches the TLS session layer: the key-method-2 message,
// the push reply and a ClientHello record. None may crash.
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/engine/model/logger.h"
#include "core/engine/tlssession/clienthello.h"
#include "core/engine/tlssession/messages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace engine::tlssession;
  std::span<const uint8_t> in(data, size);
  (void)parseServerControlMessage(in);
  (void)serverControlMessageNeeds(in);
  engine::model::NullLogger log;
  (void)parseServerPushReply(log, in);
  auto hello = ParseClientHelloRecord(in);
  if (hello.Ok()) {
    (void)hello->KeyShareGroups();
    (void)DeriveOpenSSLSettings(*hello);
  }
  return 0;
}
