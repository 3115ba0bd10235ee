// The tunnel as a packet device: every Read gives one inner IP packet that
// came out of the tunnel, every Write sends one into it. StartTUN wires all
// engine layers of one session together over a connected socket and returns
// once the handshake is complete and data keys exist.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "core/engine/config/config.h"
#include "core/engine/model/dialer.h"
#include "core/engine/model/logger.h"
#include "core/engine/model/tunnelinfo.h"
#include "core/engine/networkio/networkio.h"
#include "core/engine/runtimex/chan.h"
#include "core/engine/runtimex/context.h"
#include "core/engine/runtimex/error.h"

namespace engine::session {
class Manager;
}  // namespace engine::session
namespace engine::workers {
class Manager;
}  // namespace engine::workers

namespace engine::tun {

class TunStarter;

// "openvpn handshake error"; start failures read "openvpn handshake error: <detail>".
extern const Error ErrHandshake;
// Carried by start failures that say nothing against trying another server:
// "no answer from the server" (within the answer time-out), and "the
// connection ended before the handshake completed".
extern const Error ErrNoAnswer;
extern const Error ErrConnectionEnded;

// How long StartTUN waits for the session to become ready.
inline constexpr runtimex::Clock::duration kHandshakeTimeout = std::chrono::seconds(60);

using PacketQueue = runtimex::Chan<std::vector<uint8_t>>;

// Room in each queue that data packets pass through. A hand-over per packet
// costs a thread switch per layer; buffering lets each worker take packets
// in bursts when the machine is busy.
inline constexpr size_t kDataPathQueueCapacity = 128;

// The inner address: Network() is the connection's network ("tcp", "udp",
// ...), String() the tunnel's inner IPv4 address without a port.
using TunBioAddr = model::Addr;

class TUN {
 public:
  ~TUN();
  TUN(const TUN&) = delete;
  TUN& operator=(const TUN&) = delete;

  // One inner IP packet, or the rest of one when the previous read's buffer
  // was too small; never bytes of two packets. With a buffer of 65535 bytes
  // every read is one whole packet. After Close: model::ErrNetClosed
  // ("use of closed network connection"); once the session ended on its own:
  // the reason it gave (session::ErrServerExit, session::ErrPingRestart),
  // else bytesx::ErrEOF ("EOF").
  Result<size_t> Read(std::span<uint8_t> buf);
  // Sends one inner IP packet; the bytes are moved, not copied. Blocks while
  // the queue to the data channel is full. After Close: ErrNetClosed; once
  // the session ended on its own: its reason, else ErrNetClosed.
  Result<size_t> Write(std::vector<uint8_t> packet);
  // Batches for a reader that keeps up with bursts: waits like Read for the
  // first packet, then moves every packet already waiting (at most `max`
  // in all) whole to the end of `out`. Returns how many; Read's errors.
  Result<size_t> ReadBatch(std::vector<std::vector<uint8_t>>& out, size_t max);
  // Write for each packet in order, moving them; returns how many were sent
  // (all unless the session ended: then ErrNetClosed).
  Result<size_t> WriteBatch(std::vector<std::vector<uint8_t>>& packets);
  // From now on packets coming out of the tunnel go to `receiver` instead,
  // a burst at a time on the thread that read them from the server: no
  // hand-over to a reader thread. Packets queued before still come through
  // Read and ReadBatch, which also still report the session's end. An
  // empty function goes back to the queue; Close does too.
  void SetInboundReceiver(std::function<void(std::vector<std::vector<uint8_t>>&)> receiver);
  TunBioAddr LocalAddr() const;
  // What the server pushed for this session: inner address, gateway, DNS
  // servers, ...
  model::TunnelInfo TunnelInfo() const;
  // Closes the connection and stops every worker of the session, waiting for
  // them. Idempotent; callable from any thread but never from a worker.
  Error Close();

  // What a roam found.
  enum class Roamed {
    kSameAddress,  // the system reaches the server from the address in use
    kMoved,        // UDP: the session went on from a new socket, and probes
    kEnded,        // TCP: the session ends with session::ErrNetworkChanged
  };
  // After a change of the machine's network; `dialer` opens the new socket.
  // When the system now reaches the server from another address, a UDP
  // session moves to a new socket towards the server's address and asks the
  // server for an answer (a probe): its first authenticated packet from the
  // new address, under our peer ID, moves the session there on the server
  // too, and no answer within the probe window ends the session
  // (session::ErrUnanswered); a TCP session ends. Fails, changing nothing,
  // when the system has no way to the server now (the dial's error). From
  // any thread but a worker's, one call at a time.
  Result<Roamed> Roam(model::Dialer& dialer);
  // Asks the server for an answer at once; none within the probe window
  // ends the session with session::ErrUnanswered and `why` ("after the
  // network came back").
  void Probe(std::string why);

  // Fired when the session's workers began shutting down on their own (for
  // instance the server closed the connection or announced its exit) or
  // Close ran. Read and Write then fail as said above; the owner should
  // Close.
  const runtimex::Signal& Done() const;

 private:
  friend class TunStarter;
  TUN(std::shared_ptr<networkio::RoamingConn> conn, const config::Config& cfg,
      std::shared_ptr<session::Manager> sm);
  // What Read and Write fail with once the session ended.
  Error endedError(const Error& otherwise) const;

  std::once_flag closeOnce;
  std::shared_ptr<networkio::RoamingConn> conn;
  runtimex::Signal hangup;
  std::shared_ptr<model::Logger> logger;
  std::string network;
  std::vector<uint8_t> readBuffer;
  size_t readOffset_ = 0;
  std::shared_ptr<session::Manager> session;
  std::shared_ptr<PacketQueue> tunDown;  // Write -> data channel
  std::shared_ptr<PacketQueue> tunUp;    // data channel -> Read
  std::function<void()> whenDoneFn;

  config::Config cfg_;
  std::unique_ptr<workers::Manager> workers_;
  runtimex::Signal neverDone_;
};

// Creates the session, wires every layer's workers over `conn` and waits for
// the first of: the session ready (returns the TUN), a session failure, the
// 60 s handshake time-out, or `ctx` ending. Every failure reads "openvpn
// handshake error: <detail>" and closes everything before returning.
Result<std::shared_ptr<TUN>> StartTUN(const runtimex::Context& ctx,
                                      std::shared_ptr<networkio::FramingConn> conn,
                                      const config::Config& cfg);
// The same, giving up with ErrNoAnswer when the server has not answered the
// reset exchange within `answerTimeout`.
Result<std::shared_ptr<TUN>> StartTUN(const runtimex::Context& ctx,
                                      std::shared_ptr<networkio::FramingConn> conn,
                                      const config::Config& cfg,
                                      runtimex::Clock::duration answerTimeout);

}  // namespace engine::tun
