/*
 * Checks which dials Start requests and what it returns when they all fail. Each test builds a
 * config, hands Start a dialer that refuses and records every call, then compares the error and
 * the recording. Since no dial succeeds, the recording shows the complete fallback order.
 */
#include "core/engine/tunnel/tunnel.h"

#include <gtest/gtest.h>

#include "core/engine/model/capture_logger.h"

namespace engine::tunnel {
namespace {

// Returns the same `err` for every dial, so a test can match it with Is, and logs the attempts in
// `seen` in call order.
class RefusingDialer final : public model::Dialer {
 public:
  Result<std::shared_ptr<model::NetConn>> DialContext(const runtimex::Context&,
                                                      std::string_view network,
                                                      std::string_view address) override {
    // The separator depends on `seen` before the append, so the first entry gets none: two calls
    // give "udp4 vpn.example:1194, udp6 vpn.example:1194".
    seen += (seen.empty() ? "" : ", ") + std::string(network) + " " + std::string(address);
    return err;
  }
  Error err = Error::NewError("dial tcp 192.0.2.1:1194: connect: connection refused");
  std::string seen;
};

TEST(StartTest, DialErrorsComeBackUnchanged) {
  config::OpenVPNOptions o;
  o.Remote = "192.0.2.1";
  o.Port = "1194";
  o.Proto = "udp";
  o.Cipher = "AES-256-GCM";
  o.Auth = "SHA1";
  auto log = std::make_shared<model::CaptureLogger>();
  auto cfg = config::NewConfig({config::WithOpenVPNOptions(o), config::WithLogger(log)});
  ASSERT_TRUE(cfg.Ok());
  RefusingDialer d;
  auto t = Start(runtimex::Context::Background(), d, *cfg);
  ASSERT_FALSE(t.Ok());
  EXPECT_TRUE(t.Err().Is(d.err));
  // Is alone could accept a wrapped error; equal text also rules out an added prefix.
  EXPECT_EQ(t.Err().Text(), d.err.Text());
  EXPECT_EQ(d.seen, "udp 192.0.2.1:1194");
}

// What the dialer is asked for: an address in its own family; a name over
// IPv4, then over IPv6 when IPv4 cannot be dialled; a name limited to one
// family ("udp6", "tcp4") only in that family.
TEST(StartTest, NetworksDialledPerRemote) {
  // An empty `family` leaves the choice open, and `dialled` is the full expected recording, so an
  // extra or missing attempt fails the case.
  struct Case {
    const char* host;
    const char* proto;
    const char* family;
    const char* dialled;
  } cases[] = {
      {"192.0.2.1", "udp", "", "udp 192.0.2.1:1194"},
      {"2001:db8::1", "udp", "", "udp [2001:db8::1]:1194"},
      {"2001:db8::1", "tcp", "6", "tcp6 [2001:db8::1]:1194"},
      {"vpn.example", "udp", "", "udp4 vpn.example:1194, udp6 vpn.example:1194"},
      {"vpn.example", "tcp", "", "tcp4 vpn.example:1194, tcp6 vpn.example:1194"},
      {"vpn.example", "udp", "6", "udp6 vpn.example:1194"},
      {"vpn.example", "tcp", "4", "tcp4 vpn.example:1194"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + std::string(" ") + c.proto + c.family);
    config::OpenVPNOptions o;
    o.Remotes.push_back({c.host, "1194", c.proto, c.family});
    // Differs from the remote's own protocol in the udp cases, which shows that the remote's entry
    // decides.
    o.Proto = "tcp";
    o.Cipher = "AES-256-GCM";
    o.Auth = "SHA1";
    auto cfg = config::NewConfig({config::WithOpenVPNOptions(o),
                                  config::WithLogger(std::make_shared<model::CaptureLogger>())});
    ASSERT_TRUE(cfg.Ok());
    RefusingDialer d;
    auto t = Start(runtimex::Context::Background(), d, *cfg);
    ASSERT_FALSE(t.Ok());
    EXPECT_TRUE(t.Err().Is(d.err));
    EXPECT_EQ(d.seen, c.dialled);
  }
}

}  // namespace
}  // namespace engine::tunnel
