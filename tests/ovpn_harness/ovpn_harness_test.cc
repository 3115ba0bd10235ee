// The harness itself: both listeners answer a client hard reset, restart
// keeps the server reachable, and down leaves nothing behind.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/ovpn_harness/ovpn_harness.h"

namespace {

using ovpnharness::Options;
using ovpnharness::Server;

// A path that cannot be opened gives an empty string, not an exception, so a missing file shows up
// as a failed expectation in the caller.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A P_CONTROL_HARD_RESET_CLIENT_V2 with a fixed session ID, packet ID 0.
std::vector<uint8_t> ClientHardReset() {
  // The first byte holds the opcode in its high five bits and the key ID in the low three: 7 << 3
  // is 0x38. Then come eight session ID bytes, a zero count of acknowledged packets and the
  // four-byte packet ID, 14 bytes in total.
  std::vector<uint8_t> p = {0x38, 1, 2, 3, 4, 5, 6, 7, 8, 0x00, 0, 0, 0, 0};
  return p;
}

// Sends a client hard reset and returns the first byte of the answer
// (0 on time-out or error).
uint8_t ProbeServer(const std::string& proto, const std::string& addr, int port) {
  int fd = socket(AF_INET, proto == "udp" ? SOCK_DGRAM : SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
  uint8_t result = 0;
  // Connecting a UDP socket just fixes its peer, which lets the same send and recv calls serve
  // both transports.
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
    auto pkt = ClientHardReset();
    std::vector<uint8_t> wire;
    if (proto == "tcp") {
      // Over TCP, OpenVPN puts a two-byte big-endian length before a packet. The 14 bytes here
      // give the prefix 0, 14; the fixed zero high byte holds while the packet stays under 256
      // bytes.
      wire = {0, static_cast<uint8_t>(pkt.size())};
    }
    wire.insert(wire.end(), pkt.begin(), pkt.end());
    // A lost datagram is sent again, up to five tries with a wait of one second at most for an
    // answer. A silent server therefore costs about five seconds before the result is 0.
    for (int attempt = 0; attempt < 5 && result == 0; ++attempt) {
      if (send(fd, wire.data(), wire.size(), 0) < 0) break;
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 1000) <= 0) continue;
      uint8_t buf[2048];
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      size_t off = proto == "tcp" ? 2 : 0;
      // The cast keeps the comparison signed, so recv's -1 counts as no answer. Over TCP at least
      // three bytes must arrive, because the opcode follows the length prefix.
      if (n > static_cast<ssize_t>(off)) result = buf[off];
      if (proto == "tcp") break;
    }
  }
  close(fd);
  return result;
}

// Opcode 8 with key ID 0, so the expected byte is 64. It differs from the 0 that ProbeServer
// returns on failure.
constexpr uint8_t kServerHardResetV2 = 8 << 3;

// Keeps the default ServerOptions(), which is why the tests below can expect UDP and AES-256-GCM
// in CONFIG.
class HarnessTest : public ovpnharness::ServerTest {};

TEST_F(HarnessTest, BothListenersAnswerAHardReset) {
  for (const std::string proto : {"udp", "tcp"}) {
    SCOPED_TRACE(proto);
    EXPECT_EQ(ProbeServer(proto, server_->Get("SERVER_ADDR"), std::stoi(server_->Get("PORT"))),
              kServerHardResetV2);
  }
}

TEST_F(HarnessTest, ClientConfigurationsNameTheServerAndCredentials) {
  const std::string ovpn = ReadFile(server_->Get("CONFIG"));
  // The closing newline is part of the match, so a longer port such as 11940 would not pass.
  EXPECT_NE(ovpn.find("remote " + server_->Get("SERVER_ADDR") + " 1194\n"), std::string::npos)
      << ovpn;
  EXPECT_NE(ovpn.find("proto udp\n"), std::string::npos);
  EXPECT_NE(ovpn.find("cipher AES-256-GCM\n"), std::string::npos);
  EXPECT_NE(ovpn.find("<ca>\n-----BEGIN CERTIFICATE-----"), std::string::npos);
  EXPECT_NE(ovpn.find("auth-user-pass auth.txt\n"), std::string::npos);
  // Keeps everything up to and including the last slash: "/a/b/c.ovpn" gives "/a/b/". The
  // credentials file is named relative to that folder.
  const std::string dir = server_->Get("CONFIG").substr(0, server_->Get("CONFIG").rfind('/') + 1);
  EXPECT_EQ(ReadFile(dir + "auth.txt"),
            server_->Get("USERNAME") + "\n" + server_->Get("PASSWORD") + "\n");
  EXPECT_NE(ReadFile(server_->Get("CONFIG_TCP")).find("proto tcp\n"), std::string::npos);
  // The unrelated CA is not the server's.
  EXPECT_NE(ReadFile(server_->Get("CA")), ReadFile(server_->Get("OTHER_CA")));
}

TEST_F(HarnessTest, RestartKeepsTheServerReachableAndStopSilencesIt) {
  ASSERT_TRUE(server_->Restart("both"));
  const std::string addr = server_->Get("SERVER_ADDR");
  const int port = std::stoi(server_->Get("PORT"));
  EXPECT_EQ(ProbeServer("udp", addr, port), kServerHardResetV2);
  EXPECT_EQ(ProbeServer("tcp", addr, port), kServerHardResetV2);
  ASSERT_TRUE(server_->StopServer("tcp"));
  // Zero means that the connection failed or nothing answered. The UDP server is not stopped here.
  EXPECT_EQ(ProbeServer("tcp", addr, port), 0);
  ASSERT_TRUE(server_->StartServer("tcp"));
  EXPECT_EQ(ProbeServer("tcp", addr, port), kServerHardResetV2);
}

TEST_F(HarnessTest, ExecAndSpawnRunInsideTheNamespace) {
  std::string out;
  ASSERT_EQ(server_->Exec({"ip", "-br", "addr"}, &out), 0);
  // Finding the server's addresses in the listing shows that the command saw the namespace's
  // interfaces.
  EXPECT_NE(out.find(server_->Get("SERVER_ADDR")), std::string::npos) << out;
  EXPECT_NE(out.find(server_->Get("SERVICE_ADDR")), std::string::npos) << out;
  EXPECT_GT(server_->Spawn({"sleep", "600"}), 0);
}

// What a shell command prints.
std::string CommandOutput(const std::string& cmd) {
  std::string out;
  // popen goes through the shell, so callers may join commands with ";". Error output is not
  // captured, and a command that cannot start yields an empty string.
  FILE* f = popen(cmd.c_str(), "r");
  if (f == nullptr) return out;
  char buf[4096];
  while (fgets(buf, sizeof buf, f)) out += buf;
  pclose(f);
  return out;
}

// With a client namespace the client's end of the link lives there, with a
// way to the server and beyond it; down removes that namespace too.
TEST(HarnessLifecycle, ClientNamespaceHoldsTheClientsEnd) {
  std::string why = ovpnharness::Unavailable();
  if (!why.empty()) GTEST_SKIP() << "OpenVPN server harness unavailable: " << why;
  std::string err;
  auto server = Server::Start(Options{.clientNetns = true}, &err);
  ASSERT_TRUE(server) << err;
  const std::string ns = server->Get("CLIENT_NETNS");
  ASSERT_FALSE(ns.empty());
  // Both listings land in one string, so the interface, address and route checks below search the
  // same text.
  std::string out = CommandOutput("ip -n " + ns + " -br addr; ip -n " + ns + " route");
  EXPECT_NE(out.find(server->Get("VETH_HOST")), std::string::npos) << out;
  EXPECT_NE(out.find(server->Get("CLIENT_ADDR") + "/30"), std::string::npos) << out;
  EXPECT_NE(out.find("default via " + server->Get("SERVER_ADDR")), std::string::npos) << out;
  // The server's namespace routes the second address back.
  ASSERT_EQ(server->Exec({"ip", "route", "get", server->Get("CLIENT_ADDR_ALT")}, &out), 0);
  EXPECT_NE(out.find(server->Get("VETH_NS")), std::string::npos) << out;
  server->Down();
  // The list shows a name either alone on its line or followed by a space and an ID. The two
  // searches cover both forms without matching a longer name that merely begins with this one.
  EXPECT_EQ(CommandOutput("ip netns list").find(ns + " "), std::string::npos);
  EXPECT_EQ(CommandOutput("ip netns list").find(ns + "\n"), std::string::npos);
}

TEST(HarnessLifecycle, DownRemovesTheNamespaceAndBadOptionsFail) {
  std::string why = ovpnharness::Unavailable();
  if (!why.empty()) GTEST_SKIP() << "OpenVPN server harness unavailable: " << why;
  std::string err;
  auto server = Server::Start(Options{.proto = "tcp",
                                      .cipher = "AES-128-CBC",
                                      .auth = "SHA1",
                                      .compress = "lzo-no",
                                      .pushDns = {"10.210.0.1", "10.9.0.1"}},
                              &err);
  ASSERT_TRUE(server) << err;
  // Copied before Down(), so the checks at the end do not depend on what Get() returns afterwards.
  const std::string ns = server->Get("NETNS");
  const std::string conf = ReadFile(server->Get("STATE") + "/server-tcp.conf");
  EXPECT_NE(conf.find("data-ciphers AES-128-CBC\n"), std::string::npos) << conf;
  EXPECT_NE(conf.find("comp-lzo no\n"), std::string::npos) << conf;
  // Matching both lines as one string also proves their order and that nothing stands between
  // them.
  EXPECT_NE(conf.find("push \"dhcp-option DNS 10.210.0.1\"\npush \"dhcp-option DNS 10.9.0.1\"\n"),
            std::string::npos)
      << conf;
  server->Down();
  const std::string list = CommandOutput("ip netns list");
  EXPECT_EQ(list.find(ns + " "), std::string::npos) << list;
  EXPECT_EQ(list.find(ns + "\n"), std::string::npos) << list;

  // These option sets differ from the defaults in one field, so a server that starts points at the
  // value that was wrongly accepted.
  for (const Options& bad :
       {Options{.proto = "sctp"}, Options{.cipher = "BF-CBC"}, Options{.compress = "lz5"},
        // Would add a line of its own to the server's configuration.
        Options{.pushDns = {"10.0.0.1\"\nscript-security 3"}}, Options{.pushDns = {"ns.test"}}}) {
    EXPECT_FALSE(Server::Start(bad, &err));
  }
}

}  // namespace
