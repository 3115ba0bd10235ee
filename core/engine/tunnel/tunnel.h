// The engine's front door: dials the configured server and starts the tunnel
// device over the connection.
#pragma once

#include <memory>

#include "core/engine/config/config.h"
#include "core/engine/model/dialer.h"
#include "core/engine/runtimex/context.h"
#include "core/engine/runtimex/error.h"
#include "core/engine/tun/tun.h"

namespace engine::tunnel {

// Dials the configuration's remotes in order (Config::Remotes), each over
// its protocol with `dialer`, and starts the tunnel over the first that
// completes the handshake. While others are left, a remote that cannot be
// dialled, does not answer within the poll time-out or closes the
// connection gives way to the next; any other failure (refused credentials,
// say) ends the attempt. The last remote's error comes back unchanged (a
// dial error as the dialer gave it).
Result<std::shared_ptr<tun::TUN>> Start(const runtimex::Context& ctx, model::Dialer& dialer,
                                        const config::Config& cfg);

}  // namespace engine::tunnel
