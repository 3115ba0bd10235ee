// The tunnel's user-space TCP/IP stack. Create puts one interface on the
// tunnel's inner addresses (IPv4, and IPv6 when the tunnel has one) and gives back a packet device
// (the IP packets the stack sends and receives) and a network handle (TCP dialling and name lookups
// through the stack's own DNS client). The stack inside is lwIP; nothing of it is visible here.
//
// Packets move in batches: the device's writer hands over what the tunnel
// delivered at once, lwIP takes the whole batch under one hold of its lock,
// and each connection with news hears of it once per batch on its
// executor. A connection's reads and writes never block a thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/engine/runtimex/error.h"
#include "core/tunnel_net.h"

namespace core::netstack {

// "device closed": the device (and so the whole stack) was closed.
extern const engine::Error ErrDeviceClosed;

struct Options {
  // IPv4 addresses in dotted form; the first is the interface's address.
  std::vector<std::string> localAddresses;
  // Up to four IPv4 DNS servers, asked in this order.
  std::vector<std::string> dnsServers;
  int mtu = 1400;
  // The interface's IPv6 address, or empty: then IPv6 destinations fail.
  std::string localIPv6;
};

class Stack;  // internal

using Packet = std::vector<uint8_t>;

// The IP side of the stack. One reader and one writer may use it at once.
class Device {
 public:
  explicit Device(std::shared_ptr<Stack> s) : stack_(std::move(s)) {}
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // Blocks until the stack has at least one outbound packet, then moves up
  // to `max` of them (all that are waiting) to the end of `out`. Returns the
  // number moved; ErrDeviceClosed once the device is closed and drained.
  engine::Result<size_t> ReadPackets(std::vector<Packet>& out, size_t max);
  // Hands inbound packets to the stack, which copies them. Packets that are
  // not addressed to one of the interface's addresses are dropped silently.
  // Returns the number of packets taken. What the stack sends in answer
  // while it takes them (acknowledgements, mostly) is moved to `replies`
  // when given, else queued for ReadPackets.
  engine::Result<size_t> WritePackets(std::span<const std::span<const uint8_t>> packets,
                                      std::vector<Packet>* replies = nullptr);
  // Tears the stack down: pending reads fail, every connection through the
  // stack is reset, the interface is removed. Idempotent.
  void Close();

 private:
  std::shared_ptr<Stack> stack_;
};

// The stack's network handle: what the proxy dials through.
class Net final : public core::TunnelNet {
 public:
  explicit Net(std::shared_ptr<Stack> s) : stack_(std::move(s)) {}
  // "tcp", "tcp4" or "tcp6"; the host is an IPv4 or IPv6 literal or a name,
  // looked up through the stack (an answer kept within its TTL is used): for
  // "tcp" its IPv4 address, or its IPv6 address when the DNS answer has no
  // IPv4 one. Errors: "dial tcp <address>: " and the cause ("connection
  // refused", "lookup <host>: ...", "device closed", "IPv6 is not carried by
  // the tunnel" when the tunnel has no IPv6 address, "context deadline
  // exceeded" when `timeout` passed, ...).
  void AsyncDial(Executor ex, std::string_view network, std::string_view address,
                 engine::runtimex::Clock::duration timeout, DialHandler done) override;
  // Waits for a DNS answer through the stack every time (a kept answer is
  // not used; a query for the name already in flight is shared) and
  // returns the address found (IPv4, else IPv6). IP literals are returned
  // as they are.
  engine::Result<std::vector<std::string>> LookupHost(const engine::runtimex::Context& ctx,
                                                      std::string_view host) override;

 private:
  std::shared_ptr<Stack> stack_;
};

struct Created {
  std::unique_ptr<Device> device;
  std::unique_ptr<Net> net;
};

// Adds an interface at opts.localAddresses[0] (and opts.localIPv6) and sets
// the DNS servers.
// The stack lives until the device is closed; the handles may outlive it
// (their operations then fail).
engine::Result<Created> Create(const Options& opts);

}  // namespace core::netstack
