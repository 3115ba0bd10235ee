// The operating system's sockets: the TCP and UDP dialer the core hands to
// the engine, and the local proxy's listening socket; one file per system
// (socket_posix.cc, socket_win.cc). Dialled sockets honour the context
// while connecting, support read and write deadlines, and Close wakes
// blocked reads and writes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/engine/model/dialer.h"

namespace engine::networkio {

std::unique_ptr<model::Dialer> NewSystemDialer();

// A listening TCP socket of the system, for an event loop to adopt.
struct ListenSocket {
  std::intptr_t handle;  // the native socket
  bool v6;
  std::string address;  // as bound: host:port, [v6]:port
};

// Binds and listens on `address` (host:port; an empty host means every
// interface, "localhost" 127.0.0.1, port 0 a port the system picks; never a
// name lookup). On Windows the port is held exclusively. Errors: "address <address>:
// missing port in address", "lookup <address>: <reason>", "bind <address>:
// <reason>", "listen <address>: <reason>".
Result<ListenSocket> ListenTcp(std::string_view address);

}  // namespace engine::networkio
