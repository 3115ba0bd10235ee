// One session's bridge between the tunnel's packet device and the
// user-space stack: the two packet pumps, the health checker, the session's
// network handle in the process's current tunnel, and the teardown.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/engine/runtimex/context.h"
#include "core/engine/runtimex/error.h"
#include "core/tunnel_net.h"

namespace core::netstack {

// The tunnel as the bridge sees it: inner IP packets in batches. One reader
// and one writer at a time; Close wakes both.
class PacketTunnel {
 public:
  virtual ~PacketTunnel() = default;
  // Waits for at least one packet, then moves every packet already waiting
  // (at most `max`) to the end of `out`; returns how many.
  virtual engine::Result<size_t> ReadPackets(std::vector<std::vector<uint8_t>>& out,
                                             size_t max) = 0;
  // Takes the packets in order; the tunnel keeps the buffers.
  virtual engine::Result<size_t> WritePackets(std::vector<std::vector<uint8_t>>& packets) = 0;
  // Where the tunnel can, it hands packets to `receiver` on its own reading
  // thread, a burst at a time, instead of to ReadPackets (which still
  // reports its end); false where it cannot. An empty function undoes it.
  virtual bool SetReceiver(std::function<void(std::vector<std::vector<uint8_t>>&)> /*receiver*/) {
    return false;
  }
  // The inner address, possibly as host:port.
  virtual std::string LocalAddr() const = 0;
  // The inner IPv6 address the server gave, or empty when it gave none.
  virtual std::string LocalIPv6() const { return ""; }
  virtual void Close() = 0;
};

// Every period the host is looked up through the tunnel. A check passes when
// any DNS answer comes back through the tunnel meanwhile (a refusal or
// NXDOMAIN too); only silence fails it, and maxFailures silent checks in a
// row end the session.
struct HealthCheck {
  engine::runtimex::Clock::duration period = std::chrono::seconds(20);
  engine::runtimex::Clock::duration lookupTimeout = std::chrono::seconds(8);
  int maxFailures = 3;
  // Looked up through the tunnel on every tick.
  std::string host = "www.google.com";
};

// The stack's MTU.
inline constexpr int kStackMTU = 1400;

// The stack's DNS servers: those the server pushed ("dhcp-option DNS"),
// then 8.8.8.8 and 1.1.1.1; duplicates and non-IPv4 entries dropped, at
// most four.
std::vector<std::string> StackDnsServers(const std::vector<std::string>& pushed);

// Puts a stack on the tunnel's inner address, runs the pumps and the health
// checker, makes the stack's handle out.tunnel's current one and calls
// onConnected once everything runs; the pumps count into out.bytes.
// Returns when the session ends: with the first error of a pump or the
// health checker, or with stop's error. Closes `tun` in every case and
// takes the handle out of out.tunnel if it is still the current one.
engine::Error RunBridge(const engine::runtimex::Context& stop, SessionOutputs out,
                        std::shared_ptr<PacketTunnel> tun,
                        const std::vector<std::string>& dnsServers,
                        const std::function<void()>& onConnected, const HealthCheck& health = {});

}  // namespace core::netstack
