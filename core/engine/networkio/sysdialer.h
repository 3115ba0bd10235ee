// The operating system's own TCP and UDP dialer: the plain dialer the core
// hands to the engine. Sockets honour the context while connecting, support
// read and write deadlines, and Close wakes blocked reads and writes.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/engine/model/dialer.h"

namespace engine::networkio {

std::unique_ptr<model::Dialer> NewSystemDialer();

// Splits "host:port" or "[v6]:port"; false when malformed.
bool SplitHostPort(std::string_view address, std::string* host, std::string* port);

}  // namespace engine::networkio
