// What each system's socket file (socket_posix.cc, socket_win.cc) provides
// to the portable part of networkio.
#pragma once

#include <string>

#include "core/engine/networkio/sysdialer.h"

namespace engine::networkio {

// ListenTcp once the address is split: `host` is numeric or empty (every
// interface); `address` is the caller's text, for errors.
Result<ListenSocket> listenNumeric(const std::string& address, const std::string& host,
                                   const std::string& port);

}  // namespace engine::networkio
