// The bottom of the engine: dials the server, frames OpenVPN packets on the
// wire (2-byte length prefix on TCP, one packet per datagram on UDP) and
// moves raw packets between the socket and the packet muxer.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include "core/engine/config/config.h"
#include "core/engine/model/dialer.h"
#include "core/engine/model/logger.h"
#include "core/engine/runtimex/chan.h"
#include "core/engine/runtimex/context.h"
#include "core/engine/runtimex/error.h"
#include "core/engine/workers/workers.h"

namespace engine::networkio {

// "openvpn: packet too large"
extern const Error ErrPacketTooLarge;

// Largest packet either framing carries.
inline constexpr size_t kMaxPacketSize = 65535;

// The connection the engine uses: whole OpenVPN packets in and out.
class FramingConn {
 public:
  virtual ~FramingConn() = default;
  // Closes once; later calls return no error.
  virtual Error Close() = 0;
  virtual model::Addr LocalAddr() const = 0;
  // One packet, in a fresh buffer.
  virtual Result<std::vector<uint8_t>> ReadRawPacket() = 0;
  // Waits like ReadRawPacket for one packet, then takes those already
  // waiting too (at most `max`); `out` holds them, its buffers reused.
  // Returns how many.
  virtual Result<size_t> ReadRawPackets(std::vector<std::vector<uint8_t>>& out, size_t max);
  virtual model::Addr RemoteAddr() const = 0;
  virtual Error SetReadDeadline(model::Deadline t) = 0;
  virtual Error SetWriteDeadline(model::Deadline t) = 0;
  virtual Error WriteRawPacket(std::span<const uint8_t> p) = 0;
};

// Closes the socket only the first time; later Close calls return no error
// and do not touch the socket. Everything else passes through.
class CloseOnceConn final : public model::NetConn {
 public:
  explicit CloseOnceConn(std::shared_ptr<model::NetConn> conn) : Conn(std::move(conn)) {}

  Result<size_t> Read(std::span<uint8_t> buf) override { return Conn->Read(buf); }
  Result<size_t> ReadBatch(std::span<const std::span<uint8_t>> bufs,
                           std::span<size_t> sizes) override {
    return Conn->ReadBatch(bufs, sizes);
  }
  Result<size_t> Write(std::span<const uint8_t> data) override { return Conn->Write(data); }
  Error Close() override;
  model::Addr LocalAddr() const override { return Conn->LocalAddr(); }
  model::Addr RemoteAddr() const override { return Conn->RemoteAddr(); }
  Error SetReadDeadline(model::Deadline t) override { return Conn->SetReadDeadline(t); }
  Error SetWriteDeadline(model::Deadline t) override { return Conn->SetWriteDeadline(t); }

 private:
  std::once_flag once;
  std::shared_ptr<model::NetConn> Conn;
};

// What both framings share: the socket under them.
class FramedConn : public FramingConn {
 public:
  explicit FramedConn(std::shared_ptr<CloseOnceConn> conn) : Conn(std::move(conn)) {}

  Error Close() override { return Conn->Close(); }
  model::Addr LocalAddr() const override { return Conn->LocalAddr(); }
  model::Addr RemoteAddr() const override { return Conn->RemoteAddr(); }
  Error SetReadDeadline(model::Deadline t) override { return Conn->SetReadDeadline(t); }
  Error SetWriteDeadline(model::Deadline t) override { return Conn->SetWriteDeadline(t); }

 protected:
  std::shared_ptr<CloseOnceConn> Conn;
};

// TCP framing: 2-byte big-endian length, then the packet.
class StreamConn final : public FramedConn {
 public:
  using FramedConn::FramedConn;

  Result<std::vector<uint8_t>> ReadRawPacket() override;
  Error WriteRawPacket(std::span<const uint8_t> p) override;

 private:
  std::mutex writeMu_;
};

// UDP framing: the packet is the whole datagram. A datagram the system
// cannot send for want of a way to the server (model::ErrNetUnreachable:
// no route, our address gone) is dropped, not an error: the machine's
// network is changing and the session outlives that (RoamingConn).
class DatagramConn final : public FramedConn {
 public:
  using FramedConn::FramedConn;

  Result<std::vector<uint8_t>> ReadRawPacket() override;
  // A burst of datagrams in one read where the system offers that.
  Result<size_t> ReadRawPackets(std::vector<std::vector<uint8_t>>& out, size_t max) override;
  Error WriteRawPacket(std::span<const uint8_t> p) override;
};

// Wraps a connected socket in the framing its local address's network
// calls for ("udp", "udp4", "udp6" → datagrams; anything else → stream).
std::shared_ptr<FramingConn> NewFramingConn(std::shared_ptr<model::NetConn> conn);

// The session's connection, which can move to another socket while the
// session runs: over UDP the same session goes on from a new socket after
// the machine's network changed. Reads and writes use the socket in use at
// the time; a read or write that a move interrupted goes on with the new
// one. Close closes the socket in use and every later one.
class RoamingConn final : public FramingConn {
 public:
  explicit RoamingConn(std::shared_ptr<FramingConn> conn) : conn_(std::move(conn)) {}

  Error Close() override;
  model::Addr LocalAddr() const override { return conn_.load()->LocalAddr(); }
  Result<std::vector<uint8_t>> ReadRawPacket() override;
  Result<size_t> ReadRawPackets(std::vector<std::vector<uint8_t>>& out, size_t max) override;
  model::Addr RemoteAddr() const override { return conn_.load()->RemoteAddr(); }
  Error SetReadDeadline(model::Deadline t) override { return conn_.load()->SetReadDeadline(t); }
  Error SetWriteDeadline(model::Deadline t) override { return conn_.load()->SetWriteDeadline(t); }
  Error WriteRawPacket(std::span<const uint8_t> p) override;

  // Puts `next` in use and closes the socket before it; once closed,
  // closes `next` instead.
  void Replace(std::shared_ptr<FramingConn> next);

 private:
  std::mutex mu_;  // orders Replace and Close
  bool closed_ = false;
  std::atomic<std::shared_ptr<FramingConn>> conn_;
};

// Dials the server and hands back a framed connection.
class Dialer {
 public:
  // Both must outlive the Dialer.
  Dialer(model::Logger& logger, model::Dialer& dialer) : dialer_(dialer), logger_(logger) {}

  // `network` is "tcp" or "udp"; dial errors come back unchanged.
  Result<std::shared_ptr<FramingConn>> DialContext(const runtimex::Context& ctx,
                                                   std::string_view network,
                                                   std::string_view address);

 private:
  model::Dialer& dialer_;
  model::Logger& logger_;
};

using PacketQueue = runtimex::Chan<std::vector<uint8_t>>;

// The networkio layer of one session. The tunnel wiring fills both ends:
// MuxerToNetwork is the queue this layer receives from, NetworkToMuxer the
// muxer's queue this layer sends raw packets up into.
struct Service {
  std::shared_ptr<PacketQueue> MuxerToNetwork;
  std::shared_ptr<PacketQueue> NetworkToMuxer;
  // Optional: offered every packet read before it goes up to the muxer;
  // true when it took the packet. The data channel takes its packets here,
  // so a data packet costs no thread hand-over before it is decrypted.
  std::function<bool(const std::vector<uint8_t>&)> TakeInbound;
  // Optional: called after each burst read from the socket that TakeInbound
  // took packets of, so it can hand them on together.
  std::function<void()> InboundBatchEnd;
  // Optional: told why reading from the server ended, unless the session
  // was shutting down anyway.
  std::function<void(const Error&)> OnReadError;

  // Starts moveUpWorker and moveDownWorker. The manager and the logger must
  // outlive the workers (the manager's WaitWorkersShutdown joins them).
  void StartWorkers(model::Logger& logger, workers::Manager& manager,
                    std::shared_ptr<FramingConn> conn);
  // Logs through the configuration's logger, which the workers keep alive.
  void StartWorkers(const config::Config& config, workers::Manager& manager,
                    std::shared_ptr<FramingConn> conn);
};

}  // namespace engine::networkio
