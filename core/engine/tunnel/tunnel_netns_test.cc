// The whole engine against a real OpenVPN server in a network namespace: the
// tunnel comes up and an ICMP echo built by hand crosses it both ways, for
// each transport, cipher, auth and framing the client supports.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <chrono>
#include <future>
#include <thread>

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

// The Internet checksum: big-endian 16-bit words are summed, carries are folded back in and the
// result is inverted. For the words 0xFFFF and 0x0002 the sum 0x10001 folds to 0x0002 and gives
// 0xFFFD. The checksum field inside the range must still be zero when this runs.
uint16_t Checksum(const uint8_t* p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += (uint32_t{p[i]} << 8) | p[i + 1];
  // An odd last byte counts as the high half of a word padded with zero. The one-byte echo needs
  // this, as its ICMP part is 9 bytes long.
  if (n % 2) sum += uint32_t{p[n - 1]} << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// Network byte order whatever the host's: 0x4242 looks the same either way, but a length of 1328
// (0x0530) must go out as 05 30.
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

// Builds a complete IPv4 packet, since the TUN carries IP packets without a link header: 20 bytes
// of IP header, 8 of ICMP header, then the payload. A payload of 1300 makes a packet of 1328
// bytes. Fields that are not set here stay zero from the vector's initialisation, among them the
// ICMP code and the fragment bits.
std::vector<uint8_t> EchoRequest(uint32_t src, uint32_t dst, uint16_t id, uint16_t seq,
                                 size_t payload) {
  std::vector<uint8_t> p(20 + 8 + payload);
  // Version 4 with a header of 5 words of 4 bytes, that is 20 bytes and no options.
  p[0] = 0x45;
  Put16(&p[2], static_cast<uint16_t>(p.size()));
  Put16(&p[4], seq);
  p[8] = 64;
  p[9] = 1;  // ICMP
  Put32(&p[12], src);
  Put32(&p[16], dst);
  // Comes after the other header fields are written, because it covers them, and while its own two
  // bytes are still zero. Setting a header field later would make the checksum wrong.
  Put16(&p[10], Checksum(p.data(), 20));
  uint8_t* icmp = &p[20];
  icmp[0] = 8;
  Put16(&icmp[4], id);
  Put16(&icmp[6], seq);
  // The pattern depends on the sequence number, so one echo's payload cannot pass for another's:
  // it starts 1, 8, 15 for sequence 1 and 2, 9, 16 for sequence 2.
  for (size_t i = 0; i < payload; ++i) icmp[8 + i] = static_cast<uint8_t>(i * 7 + seq);
  // The ICMP checksum covers header and payload, so it has to follow the loop that fills the
  // payload.
  Put16(&icmp[2], Checksum(icmp, 8 + payload));
  return p;
}

struct Case {
  const char* name;
  ovpnharness::Options server;
};

// Hands the options of the current case to the harness, so the server side and the test body work
// from the same parameter.
class TunnelNetnsTest : public ovpnharness::ServerTest, public ::testing::WithParamInterface<Case> {
 protected:
  ovpnharness::Options ServerOptions() const override { return GetParam().server; }
};

TEST_P(TunnelNetnsTest, EchoThroughTheTunnel) {
  const auto& opts = GetParam().server;
  auto log = std::make_shared<model::CaptureLogger>();
  auto cfg =
      config::NewConfig({config::WithConfigFile(server_->Get("CONFIG")), config::WithLogger(log)});
  ASSERT_TRUE(cfg.Ok()) << cfg.Err().Text();
  ASSERT_EQ(cfg->OpenVPNOptions().Proto, opts.proto);
  auto dialer = networkio::NewSystemDialer();
  // The deadline is for bringing the tunnel up. The context is cancelled as soon as Start returns,
  // while the echoes run afterwards, so a started tunnel must not depend on it.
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
    // Must hold the same sizes in the same order as the writing loop below, since the expected
    // reply is rebuilt from this array.
    size_t want[] = {32, 1300, 1};
    // The sequence number moves on only after a matching reply; other traffic from the tunnel is
    // read and passed over without using up a turn.
    for (uint16_t seq = 1; seq <= 3;) {
      auto n = tun->Read(buf);
      if (!n.Ok()) return "read: " + n.Err().Text();
      const uint8_t* p = buf.data();
      // The length is tested first because the buffer still holds bytes of earlier packets beyond
      // the current one. Byte 9 is the IP protocol, and byte 20 is the ICMP type when the IP
      // header has no options; type 0 is an echo reply.
      if (*n < 28 || p[9] != 1 || p[20] != 0) continue;  // not an echo reply
      if (Get32(&p[12]) != ParseIPv4(gateway) || Get32(&p[16]) != ParseIPv4(inner))
        return "bad addresses";
      if (Get16(&p[24]) != 0x4242 || Get16(&p[26]) != seq) continue;
      // An echo reply returns the request's payload unchanged, so the request is built again and
      // compared from byte 28. The headers are left out because addresses, type and checksums
      // differ in a reply.
      auto req = EchoRequest(ParseIPv4(inner), ParseIPv4(gateway), 0x4242, seq, want[seq - 1]);
      if (*n != req.size() || !std::equal(req.begin() + 28, req.end(), p + 28))
        return "payload differs";
      ++seq;
    }
    return "";
  });
  for (uint16_t seq = 1; seq <= 3; ++seq) {
    size_t len[] = {32, 1300, 1};
    auto w =
        tun->Write(EchoRequest(ParseIPv4(inner), ParseIPv4(gateway), 0x4242, seq, len[seq - 1]));
    ASSERT_TRUE(w.Ok()) << w.Err().Text();
  }
  // The future from std::async waits for its thread when destroyed, so a reader still blocked here
  // must be released before the test can end. That path closes the tunnel twice, so a second Close
  // has to be harmless.
  if (reader.wait_for(20s) != std::future_status::ready) {
    tun->Close();  // unblocks the reader
    ADD_FAILURE() << "no echo reply within 20 s";
  } else {
    EXPECT_EQ(reader.get(), "");
  }
  tun->Close();
  // Echoes can succeed although some other packet failed to decrypt, so the captured log is
  // searched as well.
  for (const auto& l : log->Lines()) {
    EXPECT_EQ(l.msg.find("error decrypting"), std::string::npos) << l.msg;
  }
}

// The server options are positional and follow the field order of ovpnharness::Options, so a
// reordering there changes what these rows mean. The auth digest protects data packets in the CBC
// rows, while GCM brings its own authentication tag.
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

// The case name becomes part of the test name, so it must be unique and made of letters, digits
// and underscores.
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
  // Compared whole rather than searched for, which also pins that Start returns the handshake
  // error without adding text of its own.
  EXPECT_EQ(t.Err().Text(), "openvpn handshake error: server says: bad auth");
}

// A server with tls-auth or tls-crypt does not answer a client holding
// another static key: the attempt ends with an error that says so.
struct WrongKeyCase {
  const char* name;
  ovpnharness::Options server;
  // The middle of the expected message, placed between fixed words by the test.
  const char* hint;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// type. Without it a failure would print the struct as raw bytes.
void PrintTo(const WrongKeyCase& c, std::ostream* os) { *os << c.name; }

class WrongKeyNetnsTest : public ovpnharness::ServerTest,
                          public ::testing::WithParamInterface<WrongKeyCase> {
 protected:
  ovpnharness::Options ServerOptions() const override { return GetParam().server; }
};

TEST_P(WrongKeyNetnsTest, NeverConnectsAndSaysWhy) {
  auto cfg = config::NewConfig({config::WithConfigFile(server_->Get("CONFIG_WRONGKEY")),
                                config::WithLogger(std::make_shared<model::CaptureLogger>())});
  ASSERT_TRUE(cfg.Ok()) << cfg.Err().Text();
  auto dialer = networkio::NewSystemDialer();
  // Each case is meant to fail, so the deadline is 8 seconds instead of 60, which bounds the wait
  // on a server that stays silent.
  auto [ctx, cancel] = runtimex::Context::WithTimeout(runtimex::Context::Background(), 8s);
  auto t = Start(ctx, *dialer, *cfg);
  cancel();
  ASSERT_FALSE(t.Ok());
  const std::string text = t.Err().Text();
  // A search backwards from position 0 can match only at the start, so this checks the prefix.
  EXPECT_EQ(text.rfind("openvpn handshake error: ", 0), 0u) << text;
  const std::string hint =
      std::string("no answer from the server; its ") + GetParam().hint + " may differ from ours";
  EXPECT_NE(text.find(hint), std::string::npos) << text;
}

// Sets fields by name and leaves the others at the harness defaults, so these cases differ in
// transport and key wrapping alone.
ovpnharness::Options WithKey(const char* proto, const char* tlsAuth, bool tlsCrypt) {
  ovpnharness::Options o;
  o.proto = proto;
  o.tlsAuth = tlsAuth;
  o.tlsCrypt = tlsCrypt;
  return o;
}

// Both transports are covered for each kind of key. A key direction exists for tls-auth but not
// for tls-crypt, hence the two different hints.
INSTANTIATE_TEST_SUITE_P(
    Keys, WrongKeyNetnsTest,
    ::testing::Values(
        WrongKeyCase{"udp_tls_auth", WithKey("udp", "0", false), "tls-auth key or key direction"},
        WrongKeyCase{"tcp_tls_auth", WithKey("tcp", "0", false), "tls-auth key or key direction"},
        WrongKeyCase{"udp_tls_crypt", WithKey("udp", "", true), "tls-crypt key"},
        WrongKeyCase{"tcp_tls_crypt", WithKey("tcp", "", true), "tls-crypt key"}),
    [](const auto& info) { return std::string(info.param.name); });

// Configuration files in the shapes providers ship, against the real
// server. Each case writes a file next to the credentials and starts the
// tunnel from it.
struct ProviderCase {
  // Also names the case's directory, so it must be unique within its group and usable in a path.
  const char* name;
  // The file's lines before the inline CA; {server} and {port} stand for the
  // server's address and port.
  std::string lines;
  const char* ca = "CA";  // harness key of the CA file to put inline
  // Compared with the network of the tunnel's local address, and looked at only when the case
  // connects. It is the plain name: proto tcp4-client is expected to show as tcp.
  const char* wantNetwork = "udp";
  const char* wantErr = "";  // empty: connects; else a part of the error
};

// One server certificate with the client files tried against it. The cases run one after another
// inside a single test, sharing the server and the silent port.
struct ProviderGroup {
  const char* name;
  const char* serverCert;
  std::vector<ProviderCase> cases;
};

void PrintTo(const ProviderGroup& g, std::ostream* os) { *os << g.name; }

std::string Fill(std::string text, const ovpnharness::Server& s) {
  for (auto [key, value] : {std::pair<std::string, std::string>{"{server}", s.Get("SERVER_ADDR")},
                            std::pair<std::string, std::string>{"{port}", s.Get("PORT")}}) {
    // Each search starts again from the beginning until the placeholder is gone, so a value must
    // not contain its own placeholder or the loop would not end.
    for (size_t at; (at = text.find(key)) != std::string::npos;)
      text.replace(at, key.size(), value);
  }
  return text;
}

// A file that cannot be opened gives an empty string rather than an error.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Makes "vpn.velmora.test" name the server for this process only: a mount
// namespace of its own with another /etc/hosts. Empty when that worked.
std::string NameTheServer(const std::string& addr, const std::string& dir) {
  const std::string hosts = dir + "/hosts";
  std::ofstream(hosts) << "127.0.0.1 localhost\n" << addr << " vpn.velmora.test\n";
  // Needs the privilege to create namespaces. Processes started earlier keep their own view of
  // /etc/hosts.
  if (unshare(CLONE_NEWNS) != 0) return "unshare: " + std::string(std::strerror(errno));
  // Mounts may be shared with the parent namespace. Making the whole tree private first keeps the
  // bind mount below from spreading to the rest of the system.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return "mount private failed";
  if (mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0)
    return "bind mount failed";
  return "";
}

class ProviderConfigNetnsTest : public ovpnharness::ServerTest,
                                public ::testing::WithParamInterface<ProviderGroup> {
 protected:
  ovpnharness::Options ServerOptions() const override {
    ovpnharness::Options o;
    o.serverCert = GetParam().serverCert;
    return o;
  }
};

TEST_P(ProviderConfigNetnsTest, ConnectsOrRefusesAsTheFileSays) {
  const std::string state = server_->Get("STATE");
  // A UDP port that takes packets and never answers: a dead server. It
  // notes that something arrived.
  const std::string heard = state + "/sink-heard";
  // The marker file is created after a datagram arrives, so its existence proves that the client
  // really sent something to this port.
  server_->Spawn({"python3", "-c",
                  "import socket\ns = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\ns.bind(('" +
                      server_->Get("SERVER_ADDR") +
                      "', 1196))\nwhile True:\n    s.recv(65535)\n    open('" + heard +
                      "', 'w').close()\n"});
  // Waits up to 5 seconds (100 tries of 50 ms) for the socket to be bound. A datagram sent before
  // that could be refused instead of met with silence, which is a different case. The space in the
  // pattern keeps port 11960 from matching.
  for (int i = 0; i < 100 && server_->Exec({"sh", "-c", "ss -lun | grep -q ':1196 '"}) != 0; i++) {
    std::this_thread::sleep_for(50ms);
  }
  const std::string why = NameTheServer(server_->Get("SERVER_ADDR"), state);
  for (const auto& c : GetParam().cases) {
    SCOPED_TRACE(c.name);
    // Failing to set up the name spoils only the cases that use it; the others still run.
    if (c.lines.find("vpn.velmora.test") != std::string::npos && !why.empty()) {
      ADD_FAILURE() << "cannot name the server: " << why;
      continue;
    }
    const std::string dir = state + "/provider-" + c.name;
    std::filesystem::create_directories(dir);
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // the configuration is read. The configuration names auth.txt without a directory, so it must
    // be looked up beside the configuration file.
    std::ofstream(dir + "/auth.txt") << server_->Get("USERNAME") << "\n"
                                     << server_->Get("PASSWORD") << "\n";
    std::ofstream(dir + "/client.ovpn")
        << Fill(c.lines, *server_) << "auth-user-pass auth.txt\n<ca>\n"
        << ReadFile(server_->Get(c.ca)) << "</ca>\n";
    auto log = std::make_shared<model::CaptureLogger>();
    auto cfg =
        config::NewConfig({config::WithConfigFile(dir + "/client.ovpn"), config::WithLogger(log)});
    ASSERT_TRUE(cfg.Ok()) << cfg.Err().Text();
    auto dialer = networkio::NewSystemDialer();
    auto [ctx, cancel] = runtimex::Context::WithTimeout(runtimex::Context::Background(), 30s);
    auto t = Start(ctx, *dialer, *cfg);
    cancel();
    // Recognises the case with the silent remote by its port number. Connecting alone would not
    // show that the first remote was tried, as the second one answers.
    if (c.lines.find("1196") != std::string::npos) {
      EXPECT_TRUE(std::filesystem::exists(heard)) << "the silent server was not tried first";
    }
    if (std::string(c.wantErr).empty()) {
      // A failed assertion leaves the whole test, so the remaining cases of the group are not run.
      ASSERT_TRUE(t.Ok()) << t.Err().Text();
      EXPECT_EQ((*t)->LocalAddr().Network(), c.wantNetwork);
      EXPECT_FALSE((*t)->LocalAddr().String().empty());
      (*t)->Close();
    } else {
      ASSERT_FALSE(t.Ok());
      EXPECT_NE(t.Err().Text().find(c.wantErr), std::string::npos) << t.Err().Text();
    }
  }
}

// Appended to the lines of each case. The literals before it are wrapped in std::string because
// two character pointers cannot be added.
const char* const kData = "cipher AES-256-GCM\nauth SHA256\n";

// In first_remote_silent, Start gives the remote on port 1196 the 2-second poll time-out, gets no
// answer and moves on to the second, which has no poll limit as the last one. In
// three_field_remote the protocol on the remote line wins over proto udp. The server without the
// key usage is tried with and without remote-cert-tls, so the pair shows that the directive causes
// the refusal.
INSTANTIATE_TEST_SUITE_P(
    Servers, ProviderConfigNetnsTest,
    ::testing::Values(
        ProviderGroup{
            "plain_server",
            "server",
            {
                {"proto_udp4",
                 std::string("client\ndev tun\nproto udp4\nremote {server} {port}\nnobind\n") +
                     kData},
                {"proto_tcp4_client",
                 std::string("proto tcp4-client\nremote {server} {port}\n") + kData, "CA", "tcp"},
                {"three_field_remote",
                 std::string("proto udp\nremote {server} {port} tcp-client\n") + kData, "CA",
                 "tcp"},
                {"first_remote_refuses", std::string("proto udp\nremote {server} 1195\nremote "
                                                     "{server} {port}\nserver-poll-timeout 3\n") +
                                             kData},
                {"first_remote_silent", std::string("proto udp\nremote {server} 1196\nremote "
                                                    "{server} {port}\nserver-poll-timeout 2\n") +
                                            kData},
                {"host_name_remote",
                 std::string("proto udp\nremote vpn.velmora.test {port}\n") + kData},
                {"remote_cert_tls_and_name",
                 std::string("proto udp\nremote {server} {port}\nremote-cert-tls server\n"
                             "verify-x509-name velmora-test-server name\n") +
                     kData},
                {"subject_name", std::string("proto udp\nremote {server} {port}\n"
                                             "verify-x509-name 'CN=velmora-test-server'\n") +
                                     kData},
                {"name_mismatch",
                 std::string(
                     "proto udp\nremote {server} {port}\nverify-x509-name vpn.example.net name\n") +
                     kData,
                 "CA", "udp",
                 "server certificate refused: CN=velmora-test-server does not match "
                 "verify-x509-name"},
            }},
        ProviderGroup{
            "server_without_eku",
            "server-noeku",
            {
                {"remote_cert_tls_refuses",
                 std::string("proto udp\nremote {server} {port}\nremote-cert-tls server\n") + kData,
                 "CA", "udp", "is not a TLS server's certificate (remote-cert-tls server)"},
                {"no_check_asked", std::string("proto udp\nremote {server} {port}\n") + kData},
            }},
        ProviderGroup{
            "server_of_an_intermediate",
            "server-inter",
            {
                {"intermediate_only_ca", std::string("proto tcp\nremote {server} {port}\n") + kData,
                 "INTER_CA", "tcp"},
            }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace engine::tunnel
