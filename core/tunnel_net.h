// The tunnel's network as the local proxy sees it: a handle on the current
// user-space stack, the process-wide byte counters and the DNS servers the
// stack resolves through.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/runtimex/chan.h"
#include "core/engine/runtimex/context.h"
#include "core/engine/runtimex/error.h"

namespace core {

// A stream connection. Full duplex: one reader and one writer thread may use
// it at once; Close may come from any thread.
class Conn {
 public:
  virtual ~Conn() = default;
  // Value 0 means end of stream.
  virtual engine::Result<size_t> Read(uint8_t* buf, size_t len) = 0;
  // Writes all of `buf` or fails.
  virtual engine::Result<size_t> Write(const uint8_t* buf, size_t len) = 0;
  // Deadline for reads and writes, including those already blocked;
  // nullopt clears it.
  virtual void SetDeadline(std::optional<engine::runtimex::Clock::time_point> t) = 0;
  // Idempotent; unblocks Read and Write.
  virtual void Close() = 0;
};

// The user-space stack's network handle.
class TunnelNet {
 public:
  virtual ~TunnelNet() = default;
  // `network` is "tcp"; `address` is host:port or [v6]:port. Host names are
  // resolved through the stack's own DNS servers.
  virtual engine::Result<std::unique_ptr<Conn>> DialContext(const engine::runtimex::Context& ctx,
                                                            std::string_view network,
                                                            std::string_view address) = 0;
  virtual engine::Result<std::vector<std::string>> LookupHost(const engine::runtimex::Context& ctx,
                                                              std::string_view host) = 0;
};

// The current session's stack, or null while no session is up. Set by the
// session runner once the stack is complete; cleared with compare-and-swap
// so a late teardown never clears a newer session's handle.
std::atomic<TunnelNet*>& activeNet();

// Bytes of inner IP packets: tunnel to stack (download) and stack to tunnel
// (upload). Never reset.
extern std::atomic<uint64_t> bytesIn;
extern std::atomic<uint64_t> bytesOut;

// The stack's DNS servers: 8.8.8.8, then 1.1.1.1.
extern const std::vector<std::string> dnsServers;

// "tunnel not ready"
extern const engine::Error ErrTunnelNotReady;

// Dials through the current session's stack; fails with ErrTunnelNotReady
// while none is up.
engine::Result<std::unique_ptr<Conn>> dialTunnel(const engine::runtimex::Context& ctx,
                                                 std::string_view network,
                                                 std::string_view address);

}  // namespace core
