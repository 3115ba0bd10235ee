// TCP over the system's sockets: the local proxy's listener and the plain
// connection type behind it. Nothing of the socket API leaks past here.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/engine/runtimex/context.h"
#include "core/engine/runtimex/error.h"
#include "core/tunnel_net.h"

namespace core::proxy {

// "i/o timeout": a read or write passed the connection's deadline.
extern const engine::Error ErrDeadline;
// "use of closed network connection"
extern const engine::Error ErrClosed;

class Listener {
 public:
  virtual ~Listener() = default;
  virtual engine::Result<std::unique_ptr<Conn>> Accept() = 0;
  // The bound address as host:port ([v6]:port for IPv6).
  virtual std::string Addr() const = 0;
  // Unblocks Accept, which then fails.
  virtual void Close() = 0;
};

// `address` is host:port; an empty host means every interface, port 0 a
// port the system chooses.
engine::Result<std::unique_ptr<Listener>> listenTcp(std::string_view address);

// Dials host:port (or [v6]:port) over the system's network. The local proxy
// never uses this for clients' traffic; it is for loopback tests and tools.
engine::Result<std::unique_ptr<Conn>> dialTcp(const engine::runtimex::Context& ctx,
                                              std::string_view address);

// Splits host:port / [v6]:port. False when the form is wrong.
bool splitHostPort(std::string_view address, std::string& host, std::string& port);
// host:port, with brackets around a host that contains a colon.
std::string joinHostPort(std::string_view host, std::string_view port);

}  // namespace core::proxy
