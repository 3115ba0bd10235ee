// One life of the tunnel. The supervisor calls runSession again and again.
#pragma once

#include <functional>
#include <string>

#include "core/engine/runtimex/context.h"
#include "core/engine/runtimex/error.h"
#include "core/session_settings.h"
#include "core/tunnel_net.h"

namespace core {

// Brings a session up within settings.handshakeWindow, makes its network
// handle out.tunnel's current one, counts its bytes into out.bytes, calls
// `onConnected` on the calling thread once it is up, and returns only when
// the session has ended: with the reason, or with the stop context's error
// when the process is being stopped. A file that cannot be read or parsed,
// or has no credentials, gives an error carrying ErrUnusableConfig
// (core/supervisor.h).
engine::Error runSession(const engine::runtimex::Context& stop, const std::string& configPath,
                         const SessionSettings& settings, SessionOutputs out,
                         const std::function<void()>& onConnected);

}  // namespace core
