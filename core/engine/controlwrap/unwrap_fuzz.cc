// Whatever arrives from the network, unwrapping gives the plain packet or an
// error, never a crash. Input wrapped by the client's side unwraps on the
// server's side to exactly itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "core/engine/controlwrap/controlwrap.h"

namespace {

using engine::controlwrap::Wrapper;

std::vector<uint8_t> key() {
  std::vector<uint8_t> k(256);
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(i * 13 + 1);
  return k;
}

uint32_t fixedTime() { return 1; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using engine::datachannel::HashKind;
  namespace cw = engine::controlwrap;
  static std::unique_ptr<Wrapper> authClient =
      cw::NewTLSAuth(key(), 1, HashKind::kSHA256, fixedTime).Value();
  static std::unique_ptr<Wrapper> authServer =
      cw::NewTLSAuth(key(), 0, HashKind::kSHA256, fixedTime).Value();
  static std::unique_ptr<Wrapper> cryptClient = cw::NewTLSCrypt(key(), false, fixedTime).Value();
  static std::unique_ptr<Wrapper> cryptServer = cw::NewTLSCrypt(key(), true, fixedTime).Value();
  std::span<const uint8_t> in(data, size);
  for (auto [client, server] : {std::pair{authClient.get(), authServer.get()},
                                std::pair{cryptClient.get(), cryptServer.get()}}) {
    (void)server->Unwrap(in);
    auto wire = client->Wrap(in);
    if (!wire.Ok()) continue;
    auto back = server->Unwrap(*wire);
    if (!back.Ok() || *back != std::vector<uint8_t>(in.begin(), in.end())) std::abort();
  }
  return 0;
}
