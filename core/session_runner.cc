// One life of the tunnel: configuration, the OpenVPN session through the
// engine, and the bridge to the user-space stack (core/netstack/bridge.h).
#include "core/session_runner.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/config/config.h"
#include "core/engine/model/stderr_logger.h"
#include "core/engine/networkio/sysdialer.h"
#include "core/engine/runtimex/utf8_path.h"
#include "core/engine/tun/tun.h"
#include "core/engine/tunnel/tunnel.h"
#include "core/netstack/bridge.h"
#include "core/roamer.h"
#include "core/supervisor.h"

namespace core {

namespace {

using engine::Error;
using engine::Result;
using engine::runtimex::Context;

// The engine's TUN as the bridge's packet tunnel.
class TunAdapter final : public netstack::PacketTunnel {
 public:
  explicit TunAdapter(std::shared_ptr<engine::tun::TUN> tun) : tun_(std::move(tun)) {}
  Result<size_t> ReadPackets(std::vector<std::vector<uint8_t>>& out, size_t max) override {
    return tun_->ReadBatch(out, max);
  }
  Result<size_t> WritePackets(std::vector<std::vector<uint8_t>>& packets) override {
    return tun_->WriteBatch(packets);
  }
  bool SetReceiver(std::function<void(std::vector<std::vector<uint8_t>>&)> receiver) override {
    tun_->SetInboundReceiver(std::move(receiver));
    return true;
  }
  std::string LocalAddr() const override { return tun_->LocalAddr().String(); }
  std::string LocalIPv6() const override { return tun_->TunnelInfo().IPv6; }
  void Close() override { (void)tun_->Close(); }

 private:
  std::shared_ptr<engine::tun::TUN> tun_;
};

}  // namespace

Error runSession(const Context& stop, const std::string& configPath,
                 const SessionSettings& settings, SessionOutputs out,
                 const std::function<void()>& onConnected) {
  // Read anew every time: a reconnection uses the file as it is now.
  auto cfg = engine::config::NewConfig(
      {engine::config::WithConfigFile(engine::runtimex::PathFromUTF8(configPath)),
       engine::config::WithLogger(std::make_shared<engine::model::StderrLogger>())});
  if (!cfg.Ok()) return Error::Carrying(cfg.Err().Text(), {cfg.Err(), ErrUnusableConfig});

  std::shared_ptr<engine::tun::TUN> tun;
  {
    auto dialer = engine::networkio::NewSystemDialer();
    auto [startCtx, cancelStart] = Context::WithTimeout(stop, settings.handshakeWindow);
    auto started = engine::tunnel::Start(startCtx, *dialer, *cfg);
    cancelStart();
    if (!started.Ok()) return started.Err();
    tun = std::move(*started);
  }

  // The server's "dhcp-option DNS" addresses go first, the default servers
  // after them.
  auto dns = netstack::StackDnsServers(tun->TunnelInfo().DNS);
  netstack::HealthCheck health;
  health.period = settings.healthPeriod;
  health.lookupTimeout = settings.healthTimeout;
  std::optional<Roamer> roamer;
  if (out.network != nullptr) roamer.emplace(tun, *out.network, out.tunnel);
  return netstack::RunBridge(stop, out, std::make_shared<TunAdapter>(std::move(tun)), dns,
                             onConnected, health);
}

}  // namespace core
