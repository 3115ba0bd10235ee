// The data channel: derives the data-channel keys from the key-method-2
// material, encrypts inner IP packets into OpenVPN data packets and decrypts
// them back, and runs the layer's four workers.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/engine/config/config.h"
#include "core/engine/datachannel/codec.h"
#include "core/engine/datachannel/errors.h"
#include "core/engine/model/model.h"
#include "core/engine/runtimex/chan.h"
#include "core/engine/session/session.h"
#include "core/engine/workers/workers.h"

namespace engine::datachannel {

// Keys are per key ID. A renegotiated key decrypts at once. The server takes
// it into use when our acknowledgement of its key message reaches it, and
// sends with it only once our packets come under it; so we send with it
// kSendSwitchDelay after its derivation, which puts that acknowledgement
// (sent within the reliable transport's grace period) on the wire first,
// or earlier when a packet under it arrives. The key sent with before still
// decrypts for the transition window, so packets the server sent before it
// switched are not lost.
class DataChannel {
 public:
  // Derives the keys of a ready slot (local and server key sources, both
  // session IDs) for the slot's key ID. The first keys send at once.
  Error setupKeys(const std::shared_ptr<session::DataChannelKey>& slot);
  // One inner IP packet to one data packet (its Payload is the whole wire
  // form, header byte included), under the key we send with.
  Result<model::Packet> writePacket(std::span<const uint8_t> ip);
  // One data packet (Payload: the body after the header and peer ID) to the
  // inner IP packet, under the key its key ID names.
  Result<std::vector<uint8_t>> readPacket(const model::Packet& packet);
  // The key ID data packets go out with; -1 before the first keys.
  int SendKeyID() const;
  // Packets the server compressed, and packets dropped for their framing.
  const CompressionStats& Stats() const { return *stats_; }

 private:
  friend Result<std::shared_ptr<DataChannel>> NewDataChannelFromOptions(
      model::Logger& logger, const config::OpenVPNOptions& options,
      std::shared_ptr<session::Manager> sessionManager);
  struct KeyState {
    uint8_t keyID = 0;
    std::shared_ptr<Codec> codec;
    std::optional<runtimex::Clock::time_point> retireAt;  // set once a newer key sends
  };
  DataChannel(model::Logger& logger, std::shared_ptr<session::Manager> sm,
              const config::OpenVPNOptions& options, HashKind hash);
  std::unique_ptr<Codec> newCodec() const;
  // Takes the cipher and framing negotiated in the push reply (else the
  // configured ones) for every key of the session. mu_ held.
  Error settleLocked(const model::TunnelInfo& ti);
  // Sends with the pending key from now on. mu_ held.
  void switchSendKeyLocked(runtimex::Clock::time_point now);

  model::Logger& log_;
  std::shared_ptr<session::Manager> sessionManager_;
  const std::string configuredCipher_;
  const std::string configuredCompress_;
  const HashKind hash_;
  const std::chrono::seconds transition_;
  const std::shared_ptr<CompressionStats> stats_ = std::make_shared<CompressionStats>();
  std::atomic<bool> compressedSeen_{false};
  mutable std::mutex mu_;
  // Settled with the first keys.
  std::optional<CipherSuite> suite_;
  Compression compression_ = Compression::kEmpty;
  size_t maxPacket_ = kDefaultTunnelMTU;
  std::array<std::shared_ptr<KeyState>, 8> keys_;  // by key ID
  std::shared_ptr<KeyState> send_;                 // what we encrypt with
  std::shared_ptr<KeyState> pending_;              // the next one to send with
  runtimex::Clock::time_point switchAt_{};         // pending_ sends from then on at the latest
  WireHeader header_;  // from the tunnel information, fixed at key setup
};

// How long a renegotiated key waits before we send with it.
inline constexpr std::chrono::milliseconds kSendSwitchDelay{250};

// Checks the cipher and auth options; fails with "unsupported cipher" or
// "improperly initialized: no such mac: <auth>". Without "cipher" the cipher
// is the one negotiated (setupKeys fails with "need a configured cipher
// option" when there is none); without "auth", SHA1. `logger` must outlive
// it.
Result<std::shared_ptr<DataChannel>> NewDataChannelFromOptions(
    model::Logger& logger, const config::OpenVPNOptions& options,
    std::shared_ptr<session::Manager> sessionManager);

using PacketQueue = runtimex::Chan<model::Packet>;
using BytesQueue = runtimex::Chan<std::vector<uint8_t>>;
using KeyQueue = runtimex::Chan<std::shared_ptr<session::DataChannelKey>>;

// The datachannel layer of one session; the tunnel wiring fills the queues.
struct Service {
  // Receive sides.
  std::shared_ptr<PacketQueue> MuxerToData;  // data packets from the muxer
  std::shared_ptr<KeyQueue> KeyReady;        // the completed key slot
  std::shared_ptr<BytesQueue> TUNToData;     // inner packets from the TUN
  // Send sides.
  std::shared_ptr<PacketQueue> DataOrControlToMuxer;
  std::shared_ptr<BytesQueue> DataToTUN;
  // Optional: writes one raw packet to the server from the encrypting
  // thread, so a data packet costs no thread hand-over on its way out; when
  // unset, packets go through DataOrControlToMuxer.
  std::function<Error(std::span<const uint8_t>)> WriteToNetwork;
  // With WriteToNetwork, also offer the session an OutboundSender: whoever
  // writes inner packets (the stack's reader answering a burst, the proxy)
  // encrypts and sends them itself, with no wake-up of the encrypting
  // worker. Only where a send cannot wait on the server's reading (UDP).
  bool SendOnWritersThread = false;
  // Set by StartWorkers: decrypts a raw data packet on the caller's thread once keys exist
  // (networkio's reader calls it); false for anything else, which goes the muxer's way.
  std::function<bool(const std::vector<uint8_t>&)> TakeInbound;
  // Set by StartWorkers: hands the packets TakeInbound decrypted since the
  // last call on, together: to the session's InboundReceiver when there is
  // one, else into DataToTUN. networkio's reader calls it after each burst.
  std::function<void()> InboundBatchEnd;
  // How long the server has to answer a probe (tests shorten it).
  std::chrono::milliseconds ProbeWindow = session::kProbeWindow;

  // Builds the data channel and starts keyWorker, moveDownWorker,
  // moveUpWorker and keepaliveWorker (ping / ping-restart, from the pushed
  // timers or else the configured ones; the probes the session asks for
  // with RequestProbe, and one after a sleep of the whole process, each an
  // OCC request the server answers at once; no answer within ProbeWindow
  // ends the session with session::ErrUnanswered). When the options are unusable it
  // logs "cannot initialize channel <error>" and starts nothing. The manager
  // and the configuration's logger must outlive the workers.
  void StartWorkers(const config::Config& cfg, workers::Manager& manager,
                    std::shared_ptr<session::Manager> sessionManager);
};

}  // namespace engine::datachannel
