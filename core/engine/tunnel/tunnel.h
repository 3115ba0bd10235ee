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

// Dials the configuration's remote over its protocol with `dialer` (dial
// errors come back unchanged), then StartTUN.
Result<std::shared_ptr<tun::TUN>> Start(const runtimex::Context& ctx, model::Dialer& dialer,
                                        const config::Config& cfg);

}  // namespace engine::tunnel
