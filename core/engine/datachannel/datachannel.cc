#include "core/engine/datachannel/datachannel.h"

#include "core/engine/bytesx/bytesx.h"

namespace engine::datachannel {
namespace {

// "Key derivation OK" goes to the process-wide log, not the session's.
model::Logger& processLogger() {
  static std::shared_ptr<model::Logger> l = config::NewDefaultLogger();
  return *l;
}

}  // namespace

DataChannel::DataChannel(model::Logger& logger, std::shared_ptr<session::Manager> sm,
                         std::unique_ptr<Codec> codec)
    : log_(logger), sessionManager_(std::move(sm)), codec_(std::move(codec)) {}

Result<std::shared_ptr<DataChannel>> NewDataChannelFromOptions(
    model::Logger& logger, const config::OpenVPNOptions& options,
    std::shared_ptr<session::Manager> sessionManager) {
  if (options.Cipher.empty()) return Error::NewError("need a configured cipher option");
  if (options.Auth.empty()) return Error::NewError("need a configured auth option");
  auto suite = newDataCipherFromCipherSuite(options.Cipher);
  if (!suite.Ok()) return suite.Err();
  auto hash = hashFromAuth(options.Auth);
  if (!hash.Ok()) return hash.Err();
  auto codec = std::make_unique<Codec>(*suite, *hash, compressionFromOption(options.Compress));
  // Draw IVs through the engine's random seam.
  codec->random = [](uint8_t* out, size_t n) -> Error {
    auto r = bytesx::GenRandomBytes(n);
    if (!r.Ok()) return r.Err();
    std::copy(r->begin(), r->end(), out);
    return Error();
  };
  model::Logger* lp = &logger;
  codec->warn = [lp](const std::string& line) { lp->Warn(line); };
  logger.Infof("Cipher: %s", options.Cipher.c_str());
  logger.Infof("Auth:   %s", options.Auth.c_str());
  return std::shared_ptr<DataChannel>(
      new DataChannel(logger, std::move(sessionManager), std::move(codec)));
}

Error DataChannel::setupKeys(const std::shared_ptr<session::DataChannelKey>& slot) {
  if (!slot || !slot->Ready()) return ErrBadKey.WithDetail("key not ready");
  auto local = slot->Local();
  auto remote = slot->Remote();
  if (!local || !remote) return ErrBadKey.WithDetail("key not ready");
  model::SessionID lsid = sessionManager_->LocalSessionID();
  std::vector<uint8_t> rsid = sessionManager_->RemoteSessionID();
  KeyBlock kb = deriveKeyBlock({local->PreMaster, local->R1, local->R2},
                               {remote->PreMaster, remote->R1, remote->R2}, lsid, rsid);
  Error err = codec_->setKeys(kb);
  // The key block must not outlive its use.
  volatile uint8_t* p = reinterpret_cast<volatile uint8_t*>(&kb);
  for (size_t i = 0; i < sizeof kb; ++i) p[i] = 0;
  if (err) return err;

  model::TunnelInfo ti = sessionManager_->TunnelInfo();
  WireHeader h;
  h.opcode = ti.DataOpcode();
  h.keyID = sessionManager_->CurrentKeyID();
  if (ti.HasPeerID) h.peerID = static_cast<uint32_t>(ti.PeerID) & 0xFFFFFF;
  {
    std::lock_guard<std::mutex> lock(mu_);
    header_ = h;
  }
  processLogger().Info("Key derivation OK");
  return Error();
}

Result<model::Packet> DataChannel::writePacket(std::span<const uint8_t> ip) {
  WireHeader h;
  {
    std::lock_guard<std::mutex> lock(mu_);
    h = header_;
  }
  auto sm = sessionManager_;
  auto wire = codec_->writePacket(h, ip, [sm]() -> Result<uint32_t> {
    auto id = sm->LocalDataPacketID();
    if (!id.Ok()) return id.Err();
    return static_cast<uint32_t>(*id);
  });
  if (!wire.Ok()) return wire.Err();
  model::Packet p = model::NewPacket(h.opcode, h.keyID, std::move(*wire));
  if (h.peerID) {
    p.PeerID = {static_cast<uint8_t>(*h.peerID >> 16), static_cast<uint8_t>(*h.peerID >> 8),
                static_cast<uint8_t>(*h.peerID)};
  }
  return p;
}

Result<std::vector<uint8_t>> DataChannel::readPacket(const model::Packet& packet) {
  if (packet.Payload.empty()) return ErrCannotDecrypt.WithDetail("empty payload");
  if (!packet.Opcode.IsData()) return ErrCannotDecrypt;
  WireHeader h;
  {
    std::lock_guard<std::mutex> lock(mu_);
    h = header_;
  }
  return codec_->readPacket(h, packet.Payload);
}

}  // namespace engine::datachannel
