/*
 * Holds the session's data keys and passes each packet through the right one.
 * NewDataChannelFromOptions checks the options, then setupKeys derives the keys of a slot and
 * files them by key ID. The first key sends at once; a later one waits in pending_ until
 * writePacket finds its delay over or readPacket decrypts a packet under it. mu_ guards the key
 * table, the sending state and the header. Packets take a shared_ptr to their key under the lock
 * and do the cipher work outside it, so a key dropped meanwhile lives until the call ends.
 */
#include "core/engine/datachannel/datachannel.h"

#include "core/engine/bytesx/bytesx.h"
#include "core/engine/datachannel/messages.h"

namespace engine::datachannel {
namespace {

// "Key derivation OK" goes to the process-wide log, not the session's.
model::Logger& processLogger() {
  // Built on the first call and then shared by every data channel in the process.
  static std::shared_ptr<model::Logger> l = config::NewDefaultLogger();
  return *l;
}

}  // namespace

DataChannel::DataChannel(model::Logger& logger, std::shared_ptr<session::Manager> sm,
                         const config::OpenVPNOptions& options, HashKind hash)
    : log_(logger),
      sessionManager_(std::move(sm)),
      configuredCipher_(options.Cipher),
      configuredCompress_(options.Compress),
      hash_(hash),
      transition_(std::chrono::seconds(options.TranWindow)) {}

// settleLocked must have succeeded before, because suite_ is dereferenced here. Each key gets its
// own codec, while stats_ is shared, so the counts run on across renegotiations.
std::unique_ptr<Codec> DataChannel::newCodec() const {
  auto codec = std::make_unique<Codec>(*suite_, hash_, compression_, maxPacket_);
  codec->stats = stats_;
  // Draw IVs through the engine's random seam.
  codec->random = [](uint8_t* out, size_t n) -> Error {
    auto r = bytesx::GenRandomBytes(n);
    if (!r.Ok()) return r.Err();
    std::copy(r->begin(), r->end(), out);
    return Error();
  };
  // The callback keeps a plain pointer, so the logger must outlive the codec.
  model::Logger* lp = &log_;
  codec->warn = [lp](const std::string& line) { lp->Warn(line); };
  return codec;
}

Result<std::shared_ptr<DataChannel>> NewDataChannelFromOptions(
    model::Logger& logger, const config::OpenVPNOptions& options,
    std::shared_ptr<session::Manager> sessionManager) {
  if (!options.Cipher.empty()) {
    // Parsed only to reject a bad name early. The result is dropped, since the push reply may
    // still name another cipher.
    auto suite = newDataCipherFromCipherSuite(options.Cipher);
    if (!suite.Ok()) return suite.Err();
  }
  // OpenVPN's default; AEAD ciphers do not use it.
  const std::string auth = options.Auth.empty() ? "SHA1" : options.Auth;
  auto hash = hashFromAuth(auth);
  if (!hash.Ok()) return hash.Err();
  if (!options.Cipher.empty()) logger.Infof("Cipher: %s", options.Cipher.c_str());
  logger.Infof("Auth:   %s", auth.c_str());
  return std::shared_ptr<DataChannel>(
      new DataChannel(logger, std::move(sessionManager), options, *hash));
}

Error DataChannel::settleLocked(const model::TunnelInfo& ti) {
  // Later keys keep what the first one settled, even if the tunnel information has changed since.
  // A failure below leaves suite_ empty, so the next call tries again.
  if (suite_) return {};
  const std::string cipher = ti.Cipher.empty() ? configuredCipher_ : ti.Cipher;
  if (cipher.empty()) return Error::NewError("need a configured cipher option");
  auto suite = newDataCipherFromCipherSuite(cipher);
  if (!suite.Ok()) return suite.Err();
  const std::string compress = ti.Compress.empty() ? configuredCompress_ : ti.Compress;
  suite_ = *suite;
  compression_ = compressionFromOption(compress);
  maxPacket_ = ti.MTU > 0 ? static_cast<size_t>(ti.MTU) : kDefaultTunnelMTU;
  log_.Infof("data channel: cipher %s, compression framing %s", cipher.c_str(),
             compress.empty() ? config::kCompressEmpty : compress.c_str());
  return {};
}

// Derivation runs outside mu_, so packets keep flowing under the current keys. The new key is
// published only once its codec is complete.
Error DataChannel::setupKeys(const std::shared_ptr<session::DataChannelKey>& slot) {
  if (!slot || !slot->Ready()) return ErrBadKey.WithDetail("key not ready");
  auto local = slot->Local();
  auto remote = slot->Remote();
  if (!local || !remote) return ErrBadKey.WithDetail("key not ready");
  model::TunnelInfo ti = sessionManager_->TunnelInfo();
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (Error err = settleLocked(ti)) return err;
  }
  model::SessionID lsid = sessionManager_->LocalSessionID();
  std::vector<uint8_t> rsid = sessionManager_->RemoteSessionID();
  KeyBlock kb = deriveKeyBlock({local->PreMaster, local->R1, local->R2},
                               {remote->PreMaster, remote->R1, remote->R2}, lsid, rsid);
  auto state = std::make_shared<KeyState>();
  // A key ID has three bits on the wire, so index 9 becomes 9 & 7 = 1 and takes the place of
  // whatever keys_[1] held.
  state->keyID = static_cast<uint8_t>(slot->Index() & 7);
  state->codec = newCodec();
  Error err = state->codec->setKeys(kb);
  // The key block must not outlive its use.
  volatile uint8_t* p = reinterpret_cast<volatile uint8_t*>(&kb);
  // Writing through volatile stops the compiler from dropping the wipe as a dead store. It comes
  // before the check of err so that a failed setKeys is wiped too.
  for (size_t i = 0; i < sizeof kb; ++i) p[i] = 0;
  if (err) return err;

  WireHeader h;
  h.opcode = ti.DataOpcode();
  // The peer ID takes three bytes on the wire, hence the 24-bit mask.
  if (ti.HasPeerID) h.peerID = static_cast<uint32_t>(ti.PeerID) & 0xFFFFFF;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // From here on readPacket finds the key, even while another one is still used for sending.
    keys_[state->keyID] = state;
    header_ = h;
    if (!send_) {
      send_ = std::move(state);
    } else {
      pending_ = std::move(state);
      switchAt_ = runtimex::Clock::now() + kSendSwitchDelay;
    }
  }
  processLogger().Info("Key derivation OK");
  return Error();
}

// Needs pending_ to be set, because send_ is dereferenced after the move. With key 0 sending and
// key 1 pending, key 0 gets its retirement time, key 1 starts to send and the other IDs are
// cleared.
void DataChannel::switchSendKeyLocked(runtimex::Clock::time_point now) {
  // Only the key sent with until now keeps decrypting, for the transition.
  for (auto& k : keys_) {
    if (k && k != send_ && k != pending_) k.reset();
  }
  if (send_ && send_ != pending_) send_->retireAt = now + transition_;
  send_ = std::move(pending_);
  pending_.reset();
  log_.Infof("data channel: sending with key ID %d", send_->keyID);
}

int DataChannel::SendKeyID() const {
  std::lock_guard<std::mutex> lock(mu_);
  return send_ ? send_->keyID : -1;
}

Result<model::Packet> DataChannel::writePacket(std::span<const uint8_t> ip) {
  WireHeader h;
  std::shared_ptr<KeyState> key;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // No timer makes the switch: the first packet written at or after switchAt_ does it and
    // already goes out under the new key.
    if (pending_) {
      const auto now = runtimex::Clock::now();
      if (now >= switchAt_) switchSendKeyLocked(now);
    }
    h = header_;
    key = send_;
  }
  if (!key) return ErrCannotEncrypt.WithDetail(ErrBadKey.Text());
  h.keyID = key->keyID;
  auto sm = sessionManager_;
  const uint8_t keyID = key->keyID;
  // The server knows our ping by its exact 16 bytes: unpadded, also in GCM.
  const bool pad = ClassifyPayload(ip) != DataMessage::kPing;
  // Packet IDs count per key: a new key starts again at 1.
  auto wire = key->codec->writePacket(
      h, ip,
      [sm, keyID]() -> Result<uint32_t> {
        // The counter is looked up by the key ID captured above, so a switch made by another
        // thread meanwhile cannot mix one key with another's packet IDs. An exhausted counter
        // comes back as an error and no packet is made.
        auto id = sm->LocalDataPacketID(keyID);
        if (!id.Ok()) return id.Err();
        return static_cast<uint32_t>(*id);
      },
      pad);
  if (!wire.Ok()) return wire.Err();
  model::Packet p = model::NewPacket(h.opcode, h.keyID, std::move(*wire));
  if (h.peerID) {
    // High byte first: peer ID 5 becomes {0, 0, 5}.
    p.PeerID = {static_cast<uint8_t>(*h.peerID >> 16), static_cast<uint8_t>(*h.peerID >> 8),
                static_cast<uint8_t>(*h.peerID)};
  }
  return p;
}

Result<std::vector<uint8_t>> DataChannel::readPacket(const model::Packet& packet) {
  if (packet.Payload.empty()) return ErrCannotDecrypt.WithDetail("empty payload");
  if (!packet.Opcode.IsData()) return ErrCannotDecrypt;
  // The mask also keeps the index inside the eight entries of keys_.
  const uint8_t id = packet.KeyID & 7;
  WireHeader h;
  std::shared_ptr<KeyState> key;
  {
    std::lock_guard<std::mutex> lock(mu_);
    h = header_;
    key = keys_[id];
    // An old key is dropped when a packet for it arrives too late. A transition window of 0
    // retires it as soon as the new key sends.
    if (key && key->retireAt && runtimex::Clock::now() >= *key->retireAt) {
      keys_[id].reset();
      key.reset();
    }
  }
  if (!key) return ErrCannotDecrypt.WithDetail("no key for key ID " + std::to_string(id));
  // The header byte (part of a V2 packet's authenticated data) carries the
  // key ID the packet came with.
  h.keyID = id;
  auto ip = key->codec->readPacket(h, packet.Payload);
  // The exchange lets one thread alone log the line, however many decrypt at the same time.
  if (ip.Ok() && stats_->decompressed.load(std::memory_order_relaxed) > 0 &&
      !compressedSeen_.exchange(true)) {
    log_.Info("data channel: the server compresses packets; they are decompressed");
  }
  // Only a packet that decrypted counts, so a forged one naming the new key ID cannot bring the
  // switch forward. If another thread has already switched, pending_ no longer equals key and
  // nothing happens.
  if (ip.Ok()) {
    // The server sends with the new key: so do we from now on.
    std::lock_guard<std::mutex> lock(mu_);
    if (pending_ == key) switchSendKeyLocked(runtimex::Clock::now());
  }
  return ip;
}

}  // namespace engine::datachannel
