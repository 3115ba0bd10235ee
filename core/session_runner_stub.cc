// Stand-in until the OpenVPN engine and the user-space stack are wired in:
// every attempt fails at once, so the process reports "failed" and exits.
#include "core/session_runner.h"

namespace core {

engine::Error runSession(const engine::runtimex::Context& /*stop*/,
                         const std::string& /*configPath*/,
                         const std::function<void()>& /*onConnected*/) {
  static const engine::Error notAvailable =
      engine::Error::NewError("openvpn engine not available in this build");
  return notAvailable;
}

}  // namespace core
