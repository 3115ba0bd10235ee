// The whole engine against a real OpenVPN server in a network namespace: the
// tunnel comes up and an ICMP echo built by hand crosses it both ways, for
// each transport, cipher, auth and framing the client supports.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "core/engine/model/capture_logger.h"
#include "core/engine/networkio/sysdialer.h"
#include "core/engine/tunnel/tunnel.h"
#include "tests/ovpn_harness/ovpn_harness.h"

namespace engine::tunnel {
namespace {

using namespace std::chrono_literals;

uint32_t ParseIPv4(const std::string& s) {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (std::sscanf(s.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d) != 4) return 0;
  return (a << 24) | (b << 16) | (c << 8) | d;
}

uint16_t Checksum(const uint8_t* p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += (uint32_t{p[i]} << 8) | p[i + 1];
  if (n % 2) sum += uint32_t{p[n - 1]} << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

void Put32(uint8_t* p, uint32_t v) {
  Put16(p, static_cast<uint16_t>(v >> 16));
  Put16(p + 2, static_cast<uint16_t>(v));
}

uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t Get32(const uint8_t* p) { return (uint32_t{Get16(p)} << 16) | Get16(p + 2); }

std::vector<uint8_t> EchoRequest(uint32_t src, uint32_t dst, uint16_t id, uint16_t seq, size_t payload) {
  std::vector<uint8_t> p(20 + 8 + payload);
  p[0] = 0x45;
  Put16(&p[2], static_cast<uint16_t>(p.size()));
  Put16(&p[4], seq);
  p[8] = 64;
  p[9] = 1;  // ICMP
  Put32(&p[12], src);
  Put32(&p[16], dst);
  Put16(&p[10], Checksum(p.data(), 20));
  uint8_t* icmp = &p[20];
  icmp[0] = 8;
  Put16(&icmp[4], id);
  Put16(&icmp[6], seq);
  for (size_t i = 0; i < payload; ++i) icmp[8 + i] = static_cast<uint8_t>(i * 7 + seq);
  Put16(&icmp[2], Checksum(icmp, 8 + payload));
  return p;
}

struct Case {
  const char* name;
  ovpnharness::Options server;
};

class TunnelNetnsTest : public ovpnharness::ServerTest, public ::testing::WithParamInterface<Case> {
 protected:
  ovpnharness::Options ServerOptions() const override { return GetParam().server; }
};

TEST_P(TunnelNetnsTest, EchoThroughTheTunnel) {
  const auto& opts = GetParam().server;
  auto log = std::make_shared<model::CaptureLogger>();
  auto cfg = config::NewConfig({config::WithConfigFile(server_->Get("CONFIG")), config::WithLogger(log)});
  ASSERT_TRUE(cfg.Ok()) << cfg.Err().Text();
  ASSERT_EQ(cfg->OpenVPNOptions().Proto, opts.proto);
  auto dialer = networkio::NewSystemDialer();
  auto [ctx, cancel] = runtimex::Context::WithTimeout(runtimex::Context::Background(), 60s);
  auto t = Start(ctx, *dialer, *cfg);
  cancel();
  ASSERT_TRUE(t.Ok()) << t.Err().Text();
  std::shared_ptr<tun::TUN> tun = *t;

  const std::string inner = tun->LocalAddr().String();
  const std::string gateway = server_->Get("GATEWAY");
  EXPECT_EQ(tun->LocalAddr().Network(), opts.proto);
  ASSERT_NE(ParseIPv4(inner), 0u) << inner;
  EXPECT_EQ(ParseIPv4(inner) >> 8, ParseIPv4(gateway) >> 8) << inner << " vs " << gateway;

  // Small and near-MTU echoes; every one must come back intact.
  auto reader = std::async(std::launch::async, [&]() -> std::string {
    std::vector<uint8_t> buf(65535);
    size_t want[] = {32, 1300, 1};
    for (uint16_t seq = 1; seq <= 3;) {
      auto n = tun->Read(buf);
      if (!n.Ok()) return "read: " + n.Err().Text();
      const uint8_t* p = buf.data();
      if (*n < 28 || p[9] != 1 || p[20] != 0) continue;  // not an echo reply
      if (Get32(&p[12]) != ParseIPv4(gateway) || Get32(&p[16]) != ParseIPv4(inner)) return "bad addresses";
      if (Get16(&p[24]) != 0x4242 || Get16(&p[26]) != seq) continue;
      auto req = EchoRequest(ParseIPv4(inner), ParseIPv4(gateway), 0x4242, seq, want[seq - 1]);
      if (*n != req.size() || !std::equal(req.begin() + 28, req.end(), p + 28)) return "payload differs";
      ++seq;
    }
    return "";
  });
  for (uint16_t seq = 1; seq <= 3; ++seq) {
    size_t len[] = {32, 1300, 1};
    auto w = tun->Write(EchoRequest(ParseIPv4(inner), ParseIPv4(gateway), 0x4242, seq, len[seq - 1]));
    ASSERT_TRUE(w.Ok()) << w.Err().Text();
  }
  if (reader.wait_for(20s) != std::future_status::ready) {
    tun->Close();  // unblocks the reader
    ADD_FAILURE() << "no echo reply within 20 s";
  } else {
    EXPECT_EQ(reader.get(), "");
  }
  tun->Close();
  for (const auto& l : log->Lines()) {
    EXPECT_EQ(l.msg.find("error decrypting"), std::string::npos) << l.msg;
  }
}

const Case kCases[] = {
    {"udp_aes256gcm", {"udp", "AES-256-GCM", "SHA256", ""}},
    {"tcp_aes256gcm", {"tcp", "AES-256-GCM", "SHA256", ""}},
    {"udp_aes128gcm", {"udp", "AES-128-GCM", "SHA1", ""}},
    {"udp_aes256cbc_sha1", {"udp", "AES-256-CBC", "SHA1", ""}},
    {"tcp_aes128cbc_sha256", {"tcp", "AES-128-CBC", "SHA256", ""}},
    {"udp_aes192cbc_sha512", {"udp", "AES-192-CBC", "SHA512", ""}},
    {"udp_gcm_compress_stub", {"udp", "AES-256-GCM", "SHA256", "stub"}},
    {"tcp_cbc_compress_stub", {"tcp", "AES-256-CBC", "SHA1", "stub"}},
    {"udp_gcm_comp_lzo_no", {"udp", "AES-128-GCM", "SHA256", "lzo-no"}},
    {"tcp_cbc_comp_lzo_no", {"tcp", "AES-128-CBC", "SHA256", "lzo-no"}},
};

INSTANTIATE_TEST_SUITE_P(Matrix, TunnelNetnsTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

class BadAuthNetnsTest : public ovpnharness::ServerTest {};

TEST_F(BadAuthNetnsTest, WrongPasswordIsAHandshakeError) {
  auto cfg = config::NewConfig({config::WithConfigFile(server_->Get("CONFIG_BADAUTH")),
                                config::WithLogger(std::make_shared<model::CaptureLogger>())});
  ASSERT_TRUE(cfg.Ok()) << cfg.Err().Text();
  auto dialer = networkio::NewSystemDialer();
  auto [ctx, cancel] = runtimex::Context::WithTimeout(runtimex::Context::Background(), 60s);
  auto t = Start(ctx, *dialer, *cfg);
  cancel();
  ASSERT_FALSE(t.Ok());
  EXPECT_EQ(t.Err().Text(), "openvpn handshake error: server says: bad auth");
}

// A server with tls-auth or tls-crypt does not answer a client holding
// another static key: the attempt ends with an error that says so.
struct WrongKeyCase {
  const char* name;
  ovpnharness::Options server;
  const char* hint;
};

void PrintTo(const WrongKeyCase& c, std::ostream* os) { *os << c.name; }

class WrongKeyNetnsTest : public ovpnharness::ServerTest, public ::testing::WithParamInterface<WrongKeyCase> {
 protected:
  ovpnharness::Options ServerOptions() const override { return GetParam().server; }
};

TEST_P(WrongKeyNetnsTest, NeverConnectsAndSaysWhy) {
  auto cfg = config::NewConfig({config::WithConfigFile(server_->Get("CONFIG_WRONGKEY")),
                                config::WithLogger(std::make_shared<model::CaptureLogger>())});
  ASSERT_TRUE(cfg.Ok()) << cfg.Err().Text();
  auto dialer = networkio::NewSystemDialer();
  auto [ctx, cancel] = runtimex::Context::WithTimeout(runtimex::Context::Background(), 8s);
  auto t = Start(ctx, *dialer, *cfg);
  cancel();
  ASSERT_FALSE(t.Ok());
  const std::string text = t.Err().Text();
  EXPECT_EQ(text.rfind("openvpn handshake error: ", 0), 0u) << text;
  const std::string hint = std::string("no answer from the server; its ") + GetParam().hint + " may differ from ours";
  EXPECT_NE(text.find(hint), std::string::npos) << text;
}

ovpnharness::Options WithKey(const char* proto, const char* tlsAuth, bool tlsCrypt) {
  ovpnharness::Options o;
  o.proto = proto;
  o.tlsAuth = tlsAuth;
  o.tlsCrypt = tlsCrypt;
  return o;
}

INSTANTIATE_TEST_SUITE_P(Keys, WrongKeyNetnsTest,
                         ::testing::Values(WrongKeyCase{"udp_tls_auth", WithKey("udp", "0", false),
                                                        "tls-auth key or key direction"},
                                           WrongKeyCase{"tcp_tls_auth", WithKey("tcp", "0", false),
                                                        "tls-auth key or key direction"},
                                           WrongKeyCase{"udp_tls_crypt", WithKey("udp", "", true), "tls-crypt key"},
                                           WrongKeyCase{"tcp_tls_crypt", WithKey("tcp", "", true), "tls-crypt key"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace engine::tunnel
