// What each system's socket file (socket_posix.cc, socket_win.cc) provides
// to the portable part of networkio.
#pragma once

#include <string>

#include "core/engine/networkio/sysdialer.h"

struct sockaddr_storage;

namespace engine::networkio {

// "host:port" of an IPv4 or IPv6 socket address; empty for other families.
std::string addrText(const sockaddr_storage& ss);

// A system error message worded as the engine's own ("connection refused"):
// the first letter in lower case unless the first word is an acronym.
std::string lowerFirstLetter(std::string text);

// ListenTcp once the address is split: `host` is numeric or empty (every
// interface); `address` is the caller's text, for errors.
Result<ListenSocket> listenNumeric(const std::string& address, const std::string& host,
                                   const std::string& port);

}  // namespace engine::networkio
