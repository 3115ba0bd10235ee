// The core's one network vocabulary: the connection every kind implements
// (the system's sockets in networkio, the tunnel stack's streams, the test
// fakes), the dialer, and the errors they all fail with, recognised by
// identity with Is:
//   ErrNetTimeout   "i/o timeout"                        a deadline passed
//   ErrNetClosed    "use of closed network connection"   closed on our side
//   bytesx::ErrEOF  "EOF"                                the peer ended the stream
//   ErrNetUnreachable  carried by the system's own text   no way to the peer now
// An asynchronous connection (core::Stream) is the same interface with an
// event-loop face added; its error codes map onto these with core::netError.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/engine/model/addr.h"
#include "core/engine/runtimex/error.h"

namespace engine::runtimex {
class Context;
}  // namespace engine::runtimex

namespace engine::model {

// A read or write whose deadline passed: "i/o timeout".
extern const Error ErrNetTimeout;
// An operation on a closed connection: "use of closed network connection".
extern const Error ErrNetClosed;
// Carried by a socket error that says the machine has no way to the peer
// at the moment (no route, the network down, our own address gone), as
// while the machine's network changes; the system's text is kept ("write
// udp 10.0.0.1:1194: network is unreachable").
extern const Error ErrNetUnreachable;

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// A connected stream or datagram socket. Read and Write may run on two
// threads at once; Close may race with both and makes them fail.
class NetConn {
 public:
  virtual ~NetConn() = default;

  // Up to buf.size() bytes (a whole datagram for UDP). A stream that the
  // peer closed gives bytesx::ErrEOF.
  virtual Result<size_t> Read(std::span<uint8_t> buf) = 0;
  // Datagrams: waits like Read for the first, then takes those already
  // waiting too, each into the next of `bufs` with its length in `sizes`
  // (as many as bufs); returns how many. One system call for a burst where
  // the system offers that; otherwise one Read.
  virtual Result<size_t> ReadBatch(std::span<const std::span<uint8_t>> bufs,
                                   std::span<size_t> sizes) {
    Result<size_t> n = Read(bufs[0]);
    if (!n.Ok()) return n.Err();
    sizes[0] = *n;
    return size_t{1};
  }
  // All of data (one datagram for UDP), or an error.
  virtual Result<size_t> Write(std::span<const uint8_t> data) = 0;
  virtual Error Close() = 0;
  virtual Addr LocalAddr() const = 0;
  virtual Addr RemoteAddr() const = 0;
  // nullopt clears the deadline. A passed deadline fails the call with
  // ErrNetTimeout.
  virtual Error SetReadDeadline(Deadline t) = 0;
  virtual Error SetWriteDeadline(Deadline t) = 0;
};

class Dialer {
 public:
  virtual ~Dialer() = default;
  // network is "tcp" or "udp"; address "host:port". Honours ctx's
  // cancellation and deadline.
  virtual Result<std::shared_ptr<NetConn>> DialContext(const runtimex::Context& ctx,
                                                       std::string_view network,
                                                       std::string_view address) = 0;
};

}  // namespace engine::model
