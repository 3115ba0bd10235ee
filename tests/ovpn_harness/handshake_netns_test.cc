// The handshake layers against the real OpenVPN server, over UDP and TCP:
// reset exchange, TLS with the recorded ClientHello, key-method 2 with the
// credentials and the push reply, up to S_ACTIVE. The data channel is not
// wired here; the key slot is taken by the test.
#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "core/engine/config/config.h"
#include "core/engine/controlchannel/controlchannel.h"
#include "core/engine/model/capture_logger.h"
#include "core/engine/networkio/networkio.h"
#include "core/engine/networkio/sysdialer.h"
#include "core/engine/packetmuxer/packetmuxer.h"
#include "core/engine/reliabletransport/reliabletransport.h"
#include "core/engine/runtimex/context.h"
#include "core/engine/session/session.h"
#include "core/engine/tlssession/tlssession.h"
#include "core/engine/workers/workers.h"
#include "tests/ovpn_harness/ovpn_harness.h"

namespace {

using namespace engine;
using namespace std::chrono_literals;

// A handshake ended by the until check or the time limit leaves gotKey false and failure empty,
// which tells it from one that got a key or failed. If the configuration or the dial fails, just
// the logger is set.
struct Outcome {
  model::NegotiationState state = model::S_UNDEF;
  model::TunnelInfo info;
  bool gotKey = false;
  Error failure;
  std::shared_ptr<model::CaptureLogger> logger;
};

// Runs one handshake with the configuration at `path` until the key slot
// comes up, the session reports a failure, `until` holds, or `limit` passes.
Outcome Handshake(const std::string& path, std::chrono::seconds limit,
                  const std::function<bool(const model::CaptureLogger&)>& until = nullptr) {
  Outcome out;
  out.logger = std::make_shared<model::CaptureLogger>();
  auto cfg = config::NewConfig({config::WithConfigFile(path), config::WithLogger(out.logger)});
  // EXPECT with a return by hand, because gtest's ASSERT macros need a function that returns void.
  EXPECT_TRUE(cfg.Ok()) << cfg.Err().Text();
  if (!cfg.Ok()) return out;
  auto sm = session::NewManager(*cfg);
  EXPECT_TRUE(sm.Ok());

  auto sysDialer = networkio::NewSystemDialer();
  networkio::Dialer dialer(*out.logger, *sysDialer);
  // The 10 s bound the dial alone; limit starts counting further down, once the workers run.
  auto [ctx, cancel] = runtimex::Context::WithTimeout(runtimex::Context::Background(), 10s);
  const auto remote = cfg->Remote();
  auto conn = dialer.DialContext(ctx, remote.Protocol, remote.Endpoint);
  cancel();
  EXPECT_TRUE(conn.Ok()) << (conn.Ok() ? "" : conn.Err().Text());
  if (!conn.Ok()) return out;

  workers::Manager manager(*out.logger);
  networkio::Service nio;
  packetmuxer::Service mux;
  reliabletransport::Service rel;
  controlchannel::Service ctl;
  tlssession::Service tls;
  // A queue is made on one side and its pointer is shared below with the service at the other end,
  // so both use one object. StartWorkers is passed no queues, so the wiring has to be complete
  // before those calls.
  nio.MuxerToNetwork = std::make_shared<networkio::PacketQueue>(0);
  mux.NetworkToMuxer = std::make_shared<packetmuxer::BytesQueue>(0);
  mux.HardReset = std::make_shared<packetmuxer::SignalQueue>(1);
  mux.DataOrControlToMuxer = std::make_shared<packetmuxer::PacketQueue>(0);
  rel.MuxerToReliable = std::make_shared<reliabletransport::PacketQueue>(0);
  rel.ControlToReliable = std::make_shared<reliabletransport::PacketQueue>(0);
  ctl.ReliableToControl = std::make_shared<controlchannel::PacketQueue>(0);
  ctl.TLSRecordToControl = std::make_shared<controlchannel::BytesQueue>(0);
  tls.TLSRecordUp = std::make_shared<tlssession::ByteQueue>(0);
  tls.NotifyTLS = std::make_shared<tlssession::NotificationQueue>(1);
  tls.KeyUp = std::make_shared<tlssession::KeyQueue>(1);
  auto toData = std::make_shared<packetmuxer::PacketQueue>(64);  // nothing reads data here

  mux.MuxerToNetwork = nio.MuxerToNetwork;
  nio.NetworkToMuxer = mux.NetworkToMuxer;
  rel.DataOrControlToMuxer = mux.DataOrControlToMuxer;
  mux.MuxerToReliable = rel.MuxerToReliable;
  ctl.ControlToReliable = rel.ControlToReliable;
  rel.ReliableToControl = ctl.ReliableToControl;
  tls.TLSRecordDown = ctl.TLSRecordToControl;
  ctl.TLSRecordFromControl = tls.TLSRecordUp;
  mux.NotifyTLS = tls.NotifyTLS;
  ctl.NotifyTLS = tls.NotifyTLS;
  mux.MuxerToData = toData;

  nio.StartWorkers(*out.logger, manager, *conn);
  mux.StartWorkers(*cfg, manager, *sm);
  rel.StartWorkers(*cfg, manager, *sm);
  ctl.StartWorkers(*cfg, manager, *sm);
  tls.StartWorkers(*cfg, manager, *sm);
  // Sent last, when the five services have their workers and can take part in the exchange this
  // sets going.
  mux.HardReset->Send(true);

  const auto deadline = runtimex::Clock::now() + limit;
  while (runtimex::Clock::now() < deadline) {
    std::optional<std::shared_ptr<session::DataChannelKey>> key;
    std::optional<Error> failure;
    // Select answers 0 for the key and 1 for a failure. Otherwise it comes back at the 100 ms
    // mark, which lets the until check and the overall deadline be looked at about ten times a
    // second.
    int which = runtimex::Select({tls.KeyUp->RecvCase(&key), (*sm)->Failure().RecvCase(&failure)},
                                 runtimex::Clock::now() + 100ms);
    if (which == 0) {
      // An empty optional, a null pointer or a key that is not Ready ends the loop with gotKey
      // still false.
      out.gotKey = key.has_value() && *key && (*key)->Ready();
      break;
    }
    if (which == 1) {
      out.failure = failure.value_or(Error());
      break;
    }
    if (until && until(*out.logger)) break;
  }
  // Read before the connection closes and the workers stop, so the result shows the session as the
  // loop left it.
  out.state = (*sm)->NegotiationState();
  out.info = (*sm)->TunnelInfo();
  (*conn)->Close();
  manager.StartShutdown();
  // The workers were started with references to locals of this function, so it must not return
  // before they have ended.
  manager.WaitWorkersShutdown();
  return out;
}

class HandshakeTest : public ovpnharness::ServerTest,
                      public testing::WithParamInterface<std::string> {
 protected:
  // The transport under test is the suite parameter. SetUp passes these options to the server it
  // starts for a test; the other options keep their defaults.
  ovpnharness::Options ServerOptions() const override { return {.proto = GetParam()}; }
};

TEST_P(HandshakeTest, ReachesActiveWithThePushedTunnel) {
  auto out = Handshake(server_->Get("CONFIG"), 45s);
  ASSERT_TRUE(out.gotKey) << "state " << model::String(out.state) << " failure "
                          << out.failure.Text();
  EXPECT_EQ(out.state, model::S_ACTIVE);
  const std::string gateway = server_->Get("GATEWAY");
  EXPECT_EQ(out.info.GW, gateway);
  const std::string net = gateway.substr(0, gateway.rfind('.') + 1);
  EXPECT_EQ(out.info.IP.rfind(net, 0), 0u) << out.info.IP;
  EXPECT_NE(out.info.IP, gateway);
  EXPECT_EQ(out.info.NetMask, "255.255.255.0");
  EXPECT_TRUE(out.info.HasPeerID);
  EXPECT_GE(out.info.PeerID, 0);
  EXPECT_EQ(out.info.MTU, 1500);
}

TEST_P(HandshakeTest, WrongPasswordIsReportedAsBadAuth) {
  auto out = Handshake(server_->Get("CONFIG_BADAUTH"), 45s);
  ASSERT_TRUE(out.failure) << "state " << model::String(out.state);
  EXPECT_NE(out.failure.Text().find("server says: bad auth"), std::string::npos)
      << out.failure.Text();
  EXPECT_TRUE(out.failure.Is(tlssession::ErrBadAuth));
  EXPECT_FALSE(out.gotKey);
}

TEST_P(HandshakeTest, ServerCertificateOfAnotherCAFailsTheHandshake) {
  const std::string want = "tlssession: worker: handshake failure: cannot verify chain: ";
  // Serves as stop condition and as final check, since Handshake also returns when the limit
  // passes or a failure arrives first. rfind at 0 matches the prefix and leaves the reason after
  // it open.
  auto warned = [&want](const model::CaptureLogger& log) {
    for (const auto& l : log.Lines()) {
      if (l.level == "warn" && l.msg.rfind(want, 0) == 0) return true;
    }
    return false;
  };
  // Ends at the warning; the limit only matters on a very busy machine.
  auto out = Handshake(server_->Get("CONFIG_OTHERCA"), 60s, warned);
  EXPECT_TRUE(warned(*out.logger));
  EXPECT_FALSE(out.gotKey);
  EXPECT_LT(out.state, model::S_SENT_KEY);
}

// The generator puts udp or tcp into the test names, where gtest accepts letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Transports, HandshakeTest, testing::Values("udp", "tcp"),
                         [](const testing::TestParamInfo<std::string>& p) { return p.param; });

}  // namespace
