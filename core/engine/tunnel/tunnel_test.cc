#include "core/engine/tunnel/tunnel.h"

#include <gtest/gtest.h>

#include "core/engine/model/capture_logger.h"

namespace engine::tunnel {
namespace {

class RefusingDialer final : public model::Dialer {
 public:
  Result<std::shared_ptr<model::NetConn>> DialContext(const runtimex::Context&,
                                                      std::string_view network,
                                                      std::string_view address) override {
    seen = std::string(network) + " " + std::string(address);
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
  EXPECT_EQ(t.Err().Text(), d.err.Text());
  EXPECT_EQ(d.seen, "udp 192.0.2.1:1194");
}

}  // namespace
}  // namespace engine::tunnel
