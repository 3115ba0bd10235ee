// A real OpenVPN server in a network namespace for tests (see ovpn-harness).
//
//   auto server = ovpnharness::Server::Start({.proto = "tcp"}, &err);
//   ReadConfigFile(server->Get("CONFIG")) ...
//
// Keys of Get(): the KEY=VALUE lines `ovpn-harness up` prints (CONFIG,
// CONFIG_UDP, CONFIG_TCP, CONFIG_BADAUTH, CONFIG_OTHERCA, CONFIG_WRONGKEY, USERNAME, PASSWORD,
// SERVER_ADDR, PORT, GATEWAY, GATEWAY_UDP, GATEWAY_TCP, SERVICE_ADDR, SERVICE_ADDR6, NETNS,
// CLIENT_NETNS, CLIENT_ADDR, CLIENT_ADDR_ALT, VETH_HOST, STATE, CA, OTHER_CA,
// INTER_CA, ...).
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ovpnharness {

struct Options {
  std::string proto = "udp";  // which client configuration CONFIG names
  std::string cipher = "AES-256-GCM";
  std::string auth = "SHA256";
  // "", "stub", "lzo-no", "comp-lzo" (the server compresses with LZO), or
  // the server's pushed algorithm "lzo", "lz4", "lz4-v2" or "stub-v2".
  std::string compress;
  std::vector<std::string> pushDns;  // pushed as "dhcp-option DNS <addr>", in order
  int renegSec = -1;    // the server's "reneg-sec" when >= 0 (0: the server never renegotiates)
  int tranWindow = -1;  // the server's "tran-window" when >= 0
  std::string
      tlsAuth;  // the server's tls-auth key direction: "0", "1" or "none"; "" for no tls-auth
  bool tlsCrypt = false;
  // The servers' "keepalive INTERVAL TIMEOUT" (they push ping INTERVAL and
  // ping-restart TIMEOUT); "" for the harness's "10 120".
  std::string keepalive;
  // The UDP server's "explicit-exit-notify" when > 0: it sends its clients
  // "RESTART" when it stops.
  int exitNotify = 0;
  // The server's certificate: "server" (default), "server-noeku" (without
  // the TLS server key usage) or "server-inter" (issued by INTER_CA).
  std::string serverCert;
  // The client side of the link in a namespace of its own (CLIENT_NETNS),
  // whose network a test changes under a running client (ClientCommand).
  bool clientNetns = false;
  // The veth pair carries IPv6 only (the servers listen on udp6 and tcp6,
  // the client files say so) and the tunnels IPv6 too (server-ipv6);
  // SERVICE_ADDR6 is the service's IPv6 address inside. Not with clientNetns.
  bool ipv6 = false;
};

// Empty when namespaces, /dev/net/tun and openvpn are usable here; else why not.
std::string Unavailable();

// Path of the ovpn-harness script.
std::string ScriptPath();

class Server {
 public:
  // Creates the namespace, the PKI and a UDP and a TCP server. On failure
  // returns null and sets *err. Whatever happens, nothing outlives this
  // process (the script's watchdog tears down after a crash).
  static std::unique_ptr<Server> Start(const Options& options, std::string* err);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // A value of the harness's environment; empty when unknown.
  std::string Get(const std::string& key) const;
  const Options& options() const { return options_; }

  // proto: "udp", "tcp" or "both". pauseSeconds: time the servers stay down.
  bool Restart(const std::string& proto = "both", int pauseSeconds = 0, std::string* err = nullptr);
  bool StopServer(const std::string& proto = "both", std::string* err = nullptr);
  bool StartServer(const std::string& proto = "both", std::string* err = nullptr);

  // Runs argv inside the namespace and waits (at most timeoutSeconds).
  // Returns the exit status (-1 when it could not run or timed out).
  int Exec(const std::vector<std::string>& argv, std::string* output = nullptr,
           int timeoutSeconds = 60) const;
  // Starts argv inside the namespace in the background (a DNS or HTTP server);
  // it is stopped by Down() at the latest. Returns its pid or -1.
  pid_t Spawn(const std::vector<std::string>& argv);
  // argv run inside the client namespace (with Options::clientNetns).
  std::vector<std::string> ClientCommand(const std::vector<std::string>& argv) const;

  // Stops everything and removes the namespace. Idempotent.
  void Down();

 private:
  Server() = default;
  bool Run(const std::vector<std::string>& args, std::string* output, std::string* err,
           int timeoutSeconds) const;

  Options options_;
  std::map<std::string, std::string> env_;
  std::vector<pid_t> spawned_;
  bool up_ = false;
};

// Fixture: a fresh server per test; skips with the reason where the harness
// cannot run. Override ServerOptions() to choose the transport and cipher.
class ServerTest : public ::testing::Test {
 protected:
  virtual Options ServerOptions() const { return {}; }
  void SetUp() override;
  void TearDown() override;

  std::unique_ptr<Server> server_;
};

}  // namespace ovpnharness
