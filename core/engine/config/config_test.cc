/*
 * These tests check the configuration reader, the option helpers and the Config object built from
 * them. The file-based tests write small files into a temporary tree, read them back through the
 * fixture's Read, and compare the parsed fields, the collected warnings or the exact error text.
 * Most tests are tables of cases run in a loop, with a trace naming the case that failed. The
 * later tests fill OpenVPNOptions in code to check cipher choice, authentication data, remotes and
 * the options string without a file. Error texts are compared literally, so rewording a message
 * means changing the tables too.
 */
#include "core/engine/config/config.h"

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/engine/bytesx/bytesx.h"
#include "core/engine/model/capture_logger.h"
#include "core/engine/runtimex/utf8_path.h"
#include "core/testing/temp_dir.h"

namespace engine::config {
namespace {

namespace fs = std::filesystem;

// A temporary tree: root/cfg (the configuration's folder), root/cfg2 (a
// sibling whose name starts with "cfg"), root/cfg/sub.
class ConfigFileTest : public testing::Test {
 protected:
  // Builds the tree anew for each test. A fatal failure here keeps the test body from running, so
  // no test works on an empty root path. The credentials in cfg2 differ from those in cfg, so a
  // test can tell which file was read.
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    root_ = tmp_.path();
    dir_ = root_ / "cfg";
    fs::create_directories(dir_ / "sub");
    fs::create_directories(root_ / "cfg2");
    Write(dir_ / "auth.txt", "alice\nsecret\n");
    Write(dir_ / "sub" / "ca.pem", "pem");
    Write(root_ / "cfg2" / "auth.txt", "mallory\nx\n");
    Write(root_ / "outside.pem", "pem");
  }
  // Binary mode keeps "\n" and "\r\n" exactly as the test spells them; text mode on Windows would
  // turn each "\n" into two bytes and upset the line-end and line-length cases. An existing file
  // is replaced, and the parent folder must already be there.
  static void Write(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
  }

  // Writes the text to client.ovpn in cfg and reads it, so relative names in the text are looked
  // up from cfg. The warnings are cleared first: after several calls in one test, warnings_ holds
  // those of the last call alone.
  Result<OpenVPNOptions> Read(const std::string& text) {
    fs::path p = dir_ / "client.ovpn";
    Write(p, text);
    warnings_.clear();
    return ReadConfigFile(p, [this](std::string_view w) { warnings_.emplace_back(w); });
  }

  testing_support::TempDir tmp_{"velmora-config"};
  fs::path root_, dir_;
  std::vector<std::string> warnings_;
};

// Each row is one faulty line or block and the exact detail that must follow "openvpn: bad config:
// ". Rows that name files depend on the tree from SetUp, where sub/ca.pem and outside.pem exist.
// There is no ta.key here, so the "ta.key 2" and "tls-crypt ta.key 1" rows show the arguments
// being refused before a missing file could be the reason.
TEST_F(ConfigFileTest, ErrorDetails) {
  struct Case {
    const char* text;
    const char* detail;
  };
  // Fields are split at single spaces, so two spaces in a row make an empty field: "remote
  // vpn.example 1194" has an empty host and is refused. Ports run from 1 to 65535, which is why 0
  // and 65536 stand here. A path that exists but lies outside cfg gets the "must be below" text,
  // while a missing file or a folder gets "expects a valid file".
  const Case cases[] = {
      {"remote  vpn.example 1194", "remote needs a host, then a port and a protocol at most"},
      {"remote", "remote needs a host, then a port and a protocol at most"},
      {"port", "port expects a port number"},
      {"port 0", "port expects a port number"},
      {"rport 65536", "rport expects a port number"},
      {"port openvpn", "port expects a port number"},
      {"proto", "proto needs one arg"},
      {"proto tcp udp", "proto needs one arg"},
      {"proto TCP", "bad proto: TCP"},
      {"cipher BF-CBC", "unsupported cipher: BF-CBC"},
      {"cipher aes-256-gcm", "unsupported cipher: aes-256-gcm"},
      {"cipher", "cipher expects one arg"},
      {"auth MD5", "unsupported auth: MD5"},
      {"auth", "invalid auth entry"},
      {"auth SHA1 SHA256", "invalid auth entry"},
      {"ca", "ca expects a valid file"},
      {"ca missing.pem", "ca expects a valid file"},
      {"ca sub", "ca expects a valid file"},  // a folder
      {"ca .", "ca expects a valid file"},    // the configuration's own folder
      {"key ../cfg/", "key expects a valid file"},
      {"ca \xff\xfe.pem", "ca expects a valid file"},  // not UTF-8
      {"ca ../outside.pem", "ca must be below config path"},
      {"cert ../outside.pem", "cert must be below config path"},
      {"cert nope.pem", "cert expects a valid file"},
      {"key ../outside.pem", "key must be below config path"},
      {"key a b", "key expects a valid file"},
      {"auth-user-pass ../cfg2/auth.txt", "auth must be below config path"},
      {"auth-user-pass", "auth-user-pass expects a valid file"},
      {"auth-user-pass nope.txt", "auth-user-pass expects a valid file"},
      {"compress snappy", "compress: unknown algorithm snappy"},
      {"compress stub x", "compress expects one algorithm at most"},
      {"comp-lzo maybe", "comp-lzo expects yes, no or adaptive"},
      {"comp-lzo no yes", "comp-lzo expects yes, no or adaptive"},
      {"allow-compression always", "allow-compression expects yes, no or asym"},
      {"ns-cert-type client", "ns-cert-type: only server is supported"},
      {"ns-cert-type", "ns-cert-type: only server is supported"},
      {"data-ciphers", "data-ciphers expects a list of ciphers"},
      {"data-ciphers BF-CBC:DES-CBC", "data-ciphers: no supported cipher in BF-CBC:DES-CBC"},
      {"ncp-ciphers AES-192-GCM", "ncp-ciphers: no supported cipher in AES-192-GCM"},
      {"data-ciphers-fallback BF-CBC", "data-ciphers-fallback: unsupported cipher: BF-CBC"},
      {"data-ciphers-fallback", "data-ciphers-fallback expects one arg"},
      {"ca [inline]", "ca [inline] needs a <ca> block"},
      {"cert [inline]", "cert [inline] needs a <cert> block"},
      {"tls-auth [inline] 1", "tls-auth [inline] needs a <tls-auth> block"},
      {"tls-crypt [inline]", "tls-crypt [inline] needs a <tls-crypt> block"},
      {"proxy-obfs4", "proto-obfs4: need a properly configured proxy"},
      {"<ca>\n</ca>", "empty inline tag: 0"},
      {"</cert>", "empty inline tag: 0"},
      {"reneg-sec", "reneg-sec expects a number of seconds"},
      {"reneg-sec -5", "reneg-sec expects a number of seconds"},
      {"reneg-sec 3600 600 1", "reneg-sec expects a number of seconds"},
      {"tran-window 1h", "tran-window expects a number of seconds"},
      {"ping", "ping expects a number of seconds"},
      {"ping 10s", "ping expects a number of seconds"},
      {"ping-restart -1", "ping-restart expects a number of seconds"},
      {"keepalive 10", "keepalive expects two numbers of seconds"},
      {"keepalive 10 sixty", "keepalive expects two numbers of seconds"},
      {"keepalive 10 60 5", "keepalive expects two numbers of seconds"},
      {"tls-auth", "tls-auth expects a valid file"},
      {"tls-auth ta.key 2", "tls-auth: key direction must be 0 or 1"},
      {"tls-auth ../outside.pem", "tls-auth must be below config path"},
      {"tls-auth sub/ca.pem", "tls-auth: not an OpenVPN static key"},
      {"tls-crypt ta.key 1", "tls-crypt expects a valid file"},
      {"key-direction", "key-direction expects 0 or 1"},
      {"key-direction bidirectional", "key-direction expects 0 or 1"},
      {"<tls-auth>\n-----BEGIN OpenVPN Static key V1-----\nabcd\n-----END OpenVPN Static key "
       "V1-----\n</tls-auth>",
       "tls-auth: not an OpenVPN static key"},
      {"<tls-crypt>\n</tls-crypt>", "empty inline tag: 0"},
      {"tls-crypt-v2 v2.key", "tls-crypt-v2 is not supported"},
      {"proto tcp-server", "bad proto: tcp-server"},
      {"proto tcp6-server", "bad proto: tcp6-server"},
      {"proto udp64", "bad proto: udp64"},
      {"remote vpn.example 1194 udp7", "bad proto: udp7"},
      {"remote vpn.example 1194 udp extra",
       "remote needs a host, then a port and a protocol at most"},
      {"remote vpn.example  1194", "remote needs a host, then a port and a protocol at most"},
      {"server-poll-timeout 0", "server-poll-timeout expects a number of seconds"},
      {"remote-cert-tls client", "remote-cert-tls: only server is supported"},
      {"verify-x509-name", "verify-x509-name needs a name"},
      {"verify-x509-name vpn.example host", "verify-x509-name: unknown type host"},
      {"<tls-crypt-v2>\nx\n</tls-crypt-v2>", "tls-crypt-v2 is not supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The valid first line puts each case on the second line, index 1 when counted from 0 as the
    // warnings do. The 0 in "empty inline tag: 0" is therefore not the index of the tag's line.
    auto r = Read(std::string("proto udp\n") + c.text + "\n");
    ASSERT_FALSE(r.Ok());
    EXPECT_TRUE(r.Err().Is(ErrBadConfig));
    EXPECT_EQ(r.Err().Text(), std::string("openvpn: bad config: ") + c.detail);
  }
}

// The file in cfg2 exists and is well formed, so its place is the only reason to refuse it.
// Comparing paths as plain text would accept it and log in as "mallory"; the check has to respect
// folder boundaries.
TEST_F(ConfigFileTest, SiblingFolderWithSamePrefixIsNotBelow) {
  // "/x/cfg2/auth.txt" starts with the text "/x/cfg" but is not inside it.
  auto abs = Read("auth-user-pass " + (root_ / "cfg2" / "auth.txt").string() + "\n");
  ASSERT_FALSE(abs.Ok());
  EXPECT_EQ(abs.Err().Text(), "openvpn: bad config: auth must be below config path");
  // Going out and back in is fine.
  auto back = Read("auth-user-pass ../cfg/auth.txt\n");
  ASSERT_TRUE(back.Ok()) << back.Err().Text();
  EXPECT_EQ(back->Username, "alice");
}

// A configuration path without a folder part has to mean the working folder, both for finding
// files and for the "below" check. The credentials line comes first and must pass, so the error
// about the ca line proves that auth.txt was found.
TEST_F(ConfigFileTest, BareFileNameUsesTheWorkingFolder) {
  Write(dir_ / "bare.ovpn", "auth-user-pass auth.txt\nca ../outside.pem\n");
  fs::path old = fs::current_path();
  // The working folder belongs to the whole process. It is put back before the first ASSERT,
  // because a failing ASSERT returns at once and would leave later tests in a folder about to be
  // removed.
  fs::current_path(dir_);
  auto r = ReadConfigFile("bare.ovpn");
  fs::current_path(old);
  ASSERT_FALSE(r.Ok());  // the credentials were accepted, the ca is outside
  EXPECT_EQ(r.Err().Text(), "openvpn: bad config: ca must be below config path");
}

// One file with most of the common lines, mixing line ends, relative and absolute paths, and file
// references followed by inline blocks for the same item. It checks that the settings do not
// disturb one another.
TEST_F(ConfigFileTest, FullConfiguration) {
  std::string text =
      "# comment\n"
      "client\n"
      "remote 10.0.0.1 1194\r\n"
      "remote 10.0.0.2 443\n"
      "proto udp\n"
      "cipher AES-256-GCM\n"
      "auth SHA512\n"
      "ca sub/ca.pem\n"
      "cert " +
      (dir_ / "sub" / "ca.pem").string() +
      "\n"
      "key ./sub/../sub/ca.pem\n"
      "auth-user-pass auth.txt\n"
      "tls-version-max 1.2\n"
      "compress stub\n"
      "proxy-obfs4 obfs4://x\n"
      "<cert>\n"
      "  -----BEGIN CERTIFICATE-----  \n"
      "AAAA\n"
      "-----END CERTIFICATE-----\n"
      "</cert>\n"
      "<key>\nK\n</key>";  // last line without line feed
  auto r = Read(text);
  ASSERT_TRUE(r.Ok()) << r.Err().Text();
  const auto& o = *r;
  // Remote and Port describe the last "remote" line, here the second one.
  EXPECT_EQ(o.Remote, "10.0.0.2");
  EXPECT_EQ(o.Port, "443");
  EXPECT_EQ(o.Proto, "udp");
  EXPECT_EQ(o.Cipher, "AES-256-GCM");
  EXPECT_EQ(o.Auth, "SHA512");
  // A relative name is joined to the configuration's folder and normalised, so CAPath can be
  // opened from any working folder.
  std::string ca = (dir_ / "sub" / "ca.pem").lexically_normal().string();
  EXPECT_EQ(o.CAPath, ca);
  // The blocks come after the "cert" and "key" lines: the later wins.
  EXPECT_EQ(o.CertPath, "");
  EXPECT_EQ(o.KeyPath, "");
  EXPECT_EQ(o.Username, "alice");
  EXPECT_EQ(o.Password, "secret");
  EXPECT_EQ(o.TLSMaxVer, "1.2");
  EXPECT_EQ(o.Compress, "stub");
  EXPECT_EQ(o.ProxyOBFS4, "obfs4://x");
  // Each line of a block is stored without its outer blanks and with one line feed, so the
  // indented BEGIN line comes out clean.
  std::string cert = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  EXPECT_EQ(std::string(o.Cert.begin(), o.Cert.end()), cert);
  // The text ends in "</key>" without a line feed, so this also shows that an unfinished last line
  // is still handled and closes the block.
  EXPECT_EQ(std::string(o.Key.begin(), o.Key.end()), "K\n");
  // "ca" with a file name records the path and leaves the bytes empty; CA is filled from an inline
  // block.
  EXPECT_TRUE(o.CA.empty());
  // The streamed message is evaluated only when the check fails, so front() is not called on an
  // empty list.
  EXPECT_TRUE(warnings_.empty()) << "\"client\" is understood: " << warnings_.front();
}

// "reneg-sec" accepts a second number, but only the first is kept: "600 540" gives 600. Three
// numbers are an error, as ErrorDetails shows. Without the lines the struct's defaults, 0 and
// 3600, remain.
TEST_F(ConfigFileTest, RenegotiationTimes) {
  auto none = Read("proto udp\n");
  ASSERT_TRUE(none.Ok());
  EXPECT_EQ(none->RenegSec, 0);
  EXPECT_EQ(none->TranWindow, 3600);
  auto set = Read("reneg-sec 600 540\ntran-window 60\n");
  ASSERT_TRUE(set.Ok()) << set.Err().Text();
  EXPECT_EQ(set->RenegSec, 600);
  EXPECT_EQ(set->TranWindow, 60);
  EXPECT_TRUE(warnings_.empty());
}

// "keepalive" writes both timers, and the single lines write one each, so the result depends on
// file order. "keepalive 10 60" followed by "ping-restart 0" gives 10 and 0, since the last line
// touches only the restart timer.
TEST_F(ConfigFileTest, KeepaliveTimers) {
  struct Case {
    const char* text;
    int ping, pingRestart;
  };
  const Case cases[] = {
      {"", 0, 0},
      {"ping 10\n", 10, 0},
      {"ping-restart 60\n", 0, 60},
      {"keepalive 10 60\n", 10, 60},
      {"keepalive 10 60\nping-restart 0\n", 10, 0},  // the later line wins
      {"ping 5\nkeepalive 10 60\n", 10, 60},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = Read(std::string("proto udp\n") + c.text);
    ASSERT_TRUE(r.Ok()) << r.Err().Text();
    EXPECT_EQ(r->Ping, c.ping);
    EXPECT_EQ(r->PingRestart, c.pingRestart);
  }
  EXPECT_TRUE(warnings_.empty());
}

// 256 bytes in the static key's form: 16 lines of 32 hexadecimal digits.
std::string StaticKeyText(uint8_t seed, bool comments = true) {
  // The comment lines stand before BEGIN, as in generated key files. Callers can leave them out to
  // check that a bare key is read as well.
  std::string t = comments ? "#\n# 2048 bit OpenVPN static key\n#\n" : "";
  t += "-----BEGIN OpenVPN Static key V1-----\n";
  for (int line = 0; line < 16; ++line) {
    uint8_t bytes[16];
    // The byte at position n of the whole key is seed + n, cut to 8 bits. With seed 7 the last
    // byte is 7 + 15 * 16 + 15 = 262, stored as 6.
    for (int i = 0; i < 16; ++i) bytes[i] = static_cast<uint8_t>(seed + line * 16 + i);
    t += bytesx::Hex(bytes) + "\n";
  }
  return t + "-----END OpenVPN Static key V1-----\n";
}

// The binary form of StaticKeyText with the same seed: the same running value, wrapped the same
// way. The two must change together, or each static-key comparison breaks.
std::vector<uint8_t> StaticKeyBytes(uint8_t seed) {
  std::vector<uint8_t> k(256);
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(seed + i);
  return k;
}

// Covers both key kinds, from a file and inline, and the three ways a direction can come out: from
// the "tls-auth" argument, from "key-direction", or -1 when neither gives one.
TEST_F(ConfigFileTest, StaticKeys) {
  // The file uses seed 7 and the blocks use 9 and 3, so bytes taken from the wrong source would
  // show.
  Write(dir_ / "ta.key", StaticKeyText(7));
  struct Case {
    std::string text;
    std::vector<uint8_t> authKey, cryptKey;
    int direction;
  };
  const Case cases[] = {
      {"tls-auth ta.key 1\n", StaticKeyBytes(7), {}, 1},
      {"tls-auth ta.key\n", StaticKeyBytes(7), {}, -1},
      {"key-direction 0\n<tls-auth>\n" + StaticKeyText(9) + "</tls-auth>\n",
       StaticKeyBytes(9),
       {},
       0},
      // Windows line ends and indentation, as files are often shipped.
      {"<tls-crypt>\r\n  " + StaticKeyText(3, false) + "</tls-crypt>\r\n",
       {},
       StaticKeyBytes(3),
       -1},
      {"tls-crypt ta.key\n", {}, StaticKeyBytes(7), -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = Read("proto udp\n" + c.text);
    ASSERT_TRUE(r.Ok()) << r.Err().Text();
    EXPECT_EQ(r->TLSAuthKey, c.authKey);
    EXPECT_EQ(r->TLSCryptKey, c.cryptKey);
    EXPECT_EQ(r->KeyDirection, c.direction);
    EXPECT_TRUE(warnings_.empty()) << warnings_.front();
  }
}

// Checks the parser directly. A key is accepted only with one BEGIN, one END and exactly 256 bytes
// of hexadecimal digits between them.
TEST(ParseStaticKeyTest, OnlyWholeKeys) {
  const std::string good = StaticKeyText(1);
  ASSERT_TRUE(ParseStaticKey(good).Ok());
  EXPECT_EQ(*ParseStaticKey(good), StaticKeyBytes(1));
  const std::string begin = "-----BEGIN OpenVPN Static key V1-----\n";
  const std::string end = "-----END OpenVPN Static key V1-----\n";
  const std::string line(32, 'a');
  std::string lines;
  for (int i = 0; i < 16; ++i) lines += line + "\n";
  // The bad texts in order: empty, no END, no BEGIN, 257 bytes, a last line of 31 digits, a pair
  // that is not hexadecimal, and BEGIN twice. The 31 digits come from cutting the last digit along
  // with its line feed and adding the feed back.
  for (const std::string& bad :
       {std::string(""), begin + lines, lines + end, begin + lines + "ab\n" + end,
        begin + lines.substr(0, lines.size() - 2) + "\n" + end,
        begin + "zz" + lines.substr(2) + end, begin + begin + lines + end}) {
    SCOPED_TRACE(bad);
    auto k = ParseStaticKey(bad);
    ASSERT_FALSE(k.Ok());
    // The parser's own error carries no prefix. The reader puts the directive in front, which
    // gives "tls-auth: not an OpenVPN static key" in ErrorDetails.
    EXPECT_EQ(k.Err().Text(), "not an OpenVPN static key");
  }
}

// The shapes providers ship: protocol spellings, several remotes with their
// own protocols, certificate checks, and settings that mean nothing here.
TEST_F(ConfigFileTest, ProviderShapes) {
  auto r = Read(
      "client\n"
      "dev tun\n"
      "proto tcp4-client\n"
      "remote vpn1.example.net 443\n"
      "remote 198.51.100.7 1194 udp4\n"
      "remote vpn3.example.net 80 tcp-client\n"
      "remote-random\n"
      "server-poll-timeout 4\n"
      "resolv-retry infinite\n"
      "nobind\n"
      "persist-key\n"
      "persist-tun\n"
      "remote-cert-tls server\n"
      "verify-x509-name 'C=KG, ST=NA, CN=Server-1'\n"
      "auth-nocache\n"
      "mute-replay-warnings\n"
      "verb 3\n"
      "mute 20\n"
      "tun-mtu 1500\n"
      "mssfix 1450\n"
      "ping 15\n"
      "ping-restart 0\n"
      "redirect-gateway def1\n"
      "route 10.0.0.0 255.0.0.0\n"
      "route-metric 10\n"
      "ip-win32 dynamic\n"
      "topology subnet\n"
      "block-outside-dns\n"
      "reneg-sec 0\n"
      "explicit-exit-notify 2\n");
  ASSERT_TRUE(r.Ok()) << r.Err().Text();
  // Lines without a field in the options, such as "dev", "nobind" or "route", must pass silently.
  // A warning here means that a known directive has been dropped from the accepted ones.
  EXPECT_TRUE(warnings_.empty()) << warnings_.front();
  // "tcp4-client" is taken apart: the transport goes to Proto, the "4" to Family, and "-client" is
  // dropped.
  EXPECT_EQ(r->Proto, "tcp");
  EXPECT_EQ(r->Remote, "vpn3.example.net");  // the last line, as ever
  EXPECT_EQ(r->Port, "80");
  ASSERT_EQ(r->Remotes.size(), 3u);
  EXPECT_EQ(r->Remotes[0].Host, "vpn1.example.net");
  // An empty protocol is kept as it is in the entry. Config::Remotes() fills in the "proto" value
  // later, so a "proto" line also reaches the remotes that name none.
  EXPECT_EQ(r->Remotes[0].Proto, "");
  EXPECT_EQ(r->Remotes[1].Proto, "udp");
  EXPECT_EQ(r->Remotes[2].Proto, "tcp");
  EXPECT_TRUE(r->RemoteRandom);
  EXPECT_EQ(r->ServerPollTimeout, 4);
  EXPECT_EQ(r->RemoteCertTLS, "server");
  // Quotes hold a value together across spaces and are then removed. Without them this name would
  // fall apart into several arguments.
  EXPECT_EQ(r->VerifyX509Name, "C=KG, ST=NA, CN=Server-1");
  EXPECT_EQ(r->VerifyX509Type, "subject");

  // The optional second argument sets the type, and "subject" is used when it is absent. The
  // trailing blank in "Server " must survive, because a prefix with it matches different names
  // than one without.
  struct Case {
    const char* line;
    const char* name;
    const char* type;
  } names[] = {
      {"verify-x509-name node-1.example.net name", "node-1.example.net", "name"},
      {"verify-x509-name \"Server \" name-prefix", "Server ", "name-prefix"},
      {"verify-x509-name CN=vpn", "CN=vpn", "subject"},
  };
  for (const auto& c : names) {
    SCOPED_TRACE(c.line);
    auto v = Read(std::string(c.line) + "\n");
    ASSERT_TRUE(v.Ok()) << v.Err().Text();
    EXPECT_EQ(v->VerifyX509Name, c.name);
    EXPECT_EQ(v->VerifyX509Type, c.type);
  }
}

// Every form of "proto", in the file and on a "remote" line: the transport,
// the address family it limits the server to, and what the dialer is asked.
TEST_F(ConfigFileTest, ProtoForms) {
  struct Case {
    const char* form;
    const char* proto;
    const char* family;
  } cases[] = {
      {"udp", "udp", ""},        {"udp4", "udp", "4"},        {"udp6", "udp", "6"},
      {"tcp", "tcp", ""},        {"tcp4", "tcp", "4"},        {"tcp6", "tcp", "6"},
      {"tcp-client", "tcp", ""}, {"tcp4-client", "tcp", "4"}, {"tcp6-client", "tcp", "6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.form);
    // The expected dialer network is transport plus family: "tcp6-client" gives "tcp6", plain
    // "udp" stays "udp".
    const std::string network = std::string(c.proto) + c.family;
    auto v = Read(std::string("proto ") + c.form + "\nremote 2001:db8::1 1194\n");
    ASSERT_TRUE(v.Ok()) << v.Err().Text();
    EXPECT_EQ(v->Proto, c.proto);
    EXPECT_EQ(v->Family, c.family);
    auto cfg = NewConfig({WithOpenVPNOptions(*v)});
    ASSERT_TRUE(cfg.Ok());
    EXPECT_EQ(cfg->Remotes().at(0).Network(), network);
    EXPECT_EQ(cfg->Remotes().at(0).Endpoint, "[2001:db8::1]:1194");
    // The options string has no form for "either family", so an empty family is written as v4:
    // "udp" gives ",proto UDPv4," even with the IPv6 address used here. For an empty family,
    // c.family[0] reads the string's terminating zero, which is not '6'.
    EXPECT_NE(
        v->ServerOptionsString().find(std::string(",proto ") + (c.proto[0] == 'u' ? "UDP" : "TCP") +
                                      (c.family[0] == '6' ? "v6," : "v4,")),
        std::string::npos)
        << v->ServerOptionsString();

    // A "remote" line's own protocol holds for that line alone.
    auto r = Read(std::string("proto tcp4\nremote vpn.example 1194 ") + c.form +
                  "\nremote vpn.example 443\n");
    ASSERT_TRUE(r.Ok()) << r.Err().Text();
    auto rc = NewConfig({WithOpenVPNOptions(*r)});
    ASSERT_TRUE(rc.Ok());
    // With the form "udp" the first remote must be "udp" and not "udp4": a protocol on the
    // remote's own line replaces the transport and the family of "proto" together.
    EXPECT_EQ(rc->Remotes().at(0).Network(), network);
    // The second remote names no protocol, so it takes "tcp4" whole.
    EXPECT_EQ(rc->Remotes().at(1).Network(), "tcp4");
  }
}

// The files VPN providers and the common server set-up tools hand out.
TEST_F(ConfigFileTest, ProviderBundles) {
  Write(dir_ / "ca.crt", "pem");
  Write(dir_ / "ta.key", StaticKeyText(5));
  const std::string inlineBlocks = "<ca>\nC\n</ca>\n<cert>\nE\n</cert>\n<key>\nK\n</key>\n";
  // Each case carries its own check. The ones that need dir_ capture by reference, which is valid
  // because they run inside this test body.
  struct Case {
    const char* name;
    std::string text;
    std::function<void(const OpenVPNOptions&)> check;
  } cases[] = {
      {"a CA file beside user and password",
       "remote vpn.example 1194\nca ca.crt\ntls-auth ta.key 1\nauth-user-pass auth.txt\n",
       [&](const OpenVPNOptions& o) {
         EXPECT_EQ(o.CAPath, (dir_ / "ca.crt").string());
         EXPECT_TRUE(o.CertPath.empty());
         EXPECT_EQ(o.TLSAuthKey, StaticKeyBytes(5));
         EXPECT_EQ(o.KeyDirection, 1);
         EXPECT_TRUE(o.HasAuthInfo());
       }},
      {"explicit inline markers, blocks after them",
       "ca [inline]\ncert [inline]\nkey [inline]\ntls-auth [inline] 1\n" + inlineBlocks +
           "<tls-auth>\n" + StaticKeyText(6) + "</tls-auth>\n",
       [](const OpenVPNOptions& o) {
         EXPECT_EQ(std::string(o.CA.begin(), o.CA.end()), "C\n");
         EXPECT_EQ(std::string(o.Key.begin(), o.Key.end()), "K\n");
         // An "[inline]" marker is not a file name, so the path fields stay empty and the blocks
         // supply the bytes.
         EXPECT_TRUE(o.CAPath.empty() && o.CertPath.empty() && o.KeyPath.empty());
         EXPECT_EQ(o.TLSAuthKey, StaticKeyBytes(6));
         // The direction comes from the "tls-auth [inline] 1" line, although the key itself
         // follows later in its block.
         EXPECT_EQ(o.KeyDirection, 1);
         EXPECT_TRUE(o.HasAuthInfo());
       }},
      {"inline marker before its block, tls-crypt",
       "<tls-crypt>\n" + StaticKeyText(8) + "</tls-crypt>\ntls-crypt [inline]\n",
       [](const OpenVPNOptions& o) { EXPECT_EQ(o.TLSCryptKey, StaticKeyBytes(8)); }},
      {"a CA file and an inline client certificate",
       "ca ca.crt\n<cert>\nE\n</cert>\n<key>\nK\n</key>\n",
       [](const OpenVPNOptions& o) { EXPECT_TRUE(o.HasAuthInfo()); }},
      {"the later of file and block wins", "ca ca.crt\n" + inlineBlocks + "ca ca.crt\n",
       [&](const OpenVPNOptions& o) {
         EXPECT_EQ(o.CAPath, (dir_ / "ca.crt").string());
         // The last "ca" line follows the block, so it sets the path and clears the block's bytes.
         // At most one source is left, and users of the options need not choose between two.
         EXPECT_TRUE(o.CA.empty());
       }},
      {"remote without a port: 1194", "remote vpn.example\n",
       [](const OpenVPNOptions& o) {
         EXPECT_EQ(o.Port, "1194");
         ASSERT_EQ(o.Remotes.size(), 1u);
         EXPECT_EQ(o.Remotes[0].Port, "1194");
       }},
      {"remote without a port, port after it", "remote a.example\nremote b.example 53\nport 443\n",
       [](const OpenVPNOptions& o) {
         ASSERT_EQ(o.Remotes.size(), 2u);
         // The default port is filled in after the whole file is known: "port 443" stands below
         // the remotes and still reaches the first one. The second keeps the 53 from its own line.
         EXPECT_EQ(o.Remotes[0].Port, "443");
         EXPECT_EQ(o.Remotes[1].Port, "53");
         EXPECT_EQ(o.Port, "53");
       }},
      {"rport", "rport 8443\nremote vpn.example\n",
       [](const OpenVPNOptions& o) { EXPECT_EQ(o.Port, "8443"); }},
      {"data-ciphers in any case, optional and unknown ones",
       "data-ciphers aes-256-gcm:?CHACHA20-POLY1305:BF-CBC:AES-256-GCM:?AES-256-CBC\n",
       [](const OpenVPNOptions& o) {
         // Names are matched in any case and stored in canonical form, and a leading "?" is
         // removed. Of the five entries, BF-CBC is skipped as unsupported and the second
         // AES-256-GCM as a duplicate, which leaves three in file order. The line fails only when
         // nothing usable remains, as in ErrorDetails.
         EXPECT_EQ(o.DataCiphers,
                   (std::vector<std::string>{"AES-256-GCM", "CHACHA20-POLY1305", "AES-256-CBC"}));
       }},
      // What the app adds to a file that names a CBC cipher.
      {"quoted lists as the app writes them",
       "cipher AES-128-CBC\n    data-ciphers 'AES-128-CBC'\n    data-ciphers-fallback "
       "'AES-128-CBC'\n",
       [](const OpenVPNOptions& o) {
         EXPECT_EQ(o.DataCiphers, std::vector<std::string>{"AES-128-CBC"});
         EXPECT_EQ(o.DataCiphersFallback, "AES-128-CBC");
         // The empty argument stands for a server that pushed no cipher, so the file's "cipher" is
         // used.
         EXPECT_EQ(*o.NegotiatedCipher(""), "AES-128-CBC");
       }},
      {"double quotes", "data-ciphers \"AES-256-GCM:AES-128-GCM\"\n",
       [](const OpenVPNOptions& o) {
         EXPECT_EQ(o.DataCiphers, (std::vector<std::string>{"AES-256-GCM", "AES-128-GCM"}));
       }},
      {"ncp-ciphers, the older name", "ncp-ciphers AES-128-GCM\n",
       [](const OpenVPNOptions& o) {
         EXPECT_EQ(o.DataCiphers, std::vector<std::string>{"AES-128-GCM"});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Read(c.text);
    ASSERT_TRUE(r.Ok()) << r.Err().Text();
    EXPECT_TRUE(warnings_.empty()) << warnings_.front();
    // A failed ASSERT inside a check returns from that lambda only, so the loop goes on with the
    // next case.
    c.check(*r);
  }
}

TEST(ConfigRemotesTest, InOrderOrShuffled) {
  OpenVPNOptions o;
  o.Proto = "udp";
  o.Remote = "fallback.example";
  o.Port = "1194";
  // With an empty list, Remotes() builds its one entry from Remote, Port and Proto. It returns by
  // value, so the result outlives the temporary configuration.
  auto single = NewConfig({WithOpenVPNOptions(o)})->Remotes();
  ASSERT_EQ(single.size(), 1u);
  EXPECT_EQ(single[0].Endpoint, "fallback.example:1194");

  // Once the list has entries, Remote and Port are no longer used and "fallback.example" must not
  // appear. The entries leave out Family, which stays empty.
  o.Remotes = {{"a.example", "443", "tcp"}, {"2001:db8::1", "1194", ""}, {"c.example", "53", ""}};
  auto cfg = *NewConfig({WithOpenVPNOptions(o)});
  auto inOrder = cfg.Remotes();
  ASSERT_EQ(inOrder.size(), 3u);
  EXPECT_EQ(inOrder[0].Endpoint, "a.example:443");
  EXPECT_EQ(inOrder[0].Protocol, "tcp");
  EXPECT_EQ(inOrder[1].Endpoint, "[2001:db8::1]:1194");
  // The entry names no protocol, so it takes "udp" from the options, while the first entry keeps
  // its own "tcp".
  EXPECT_EQ(inOrder[1].Protocol, "udp");
  EXPECT_EQ(inOrder[2].IPAddr, "c.example");

  o.RemoteRandom = true;
  auto shuffled = *NewConfig({WithOpenVPNOptions(o)});
  bool moved = false;
  // An even shuffle of three keeps the file order once in six draws, so one draw proves nothing,
  // while 50 unchanged draws in a row are practically impossible. Looking at two places is enough:
  // if both are unchanged, the third is too.
  for (int i = 0; i < 50 && !moved; ++i) {
    auto r = shuffled.Remotes();
    ASSERT_EQ(r.size(), 3u);
    moved = r[0].IPAddr != "a.example" || r[1].IPAddr != "2001:db8::1";
  }
  EXPECT_TRUE(moved);
}

TEST_F(ConfigFileTest, DefaultsSkipsAndWarnings) {
  auto r = Read(
      "  # indented hash is no comment\n"
      "REMOTE a 1\n"
      "\n"
      "ns-cert-type server\n"
      "comp-noadapt\n"
      "remote\thost 1\n");  // a tab does not split
  ASSERT_TRUE(r.Ok()) << r.Err().Text();
  // No "proto" or "compress" line was understood, so these are the values the reader sets by
  // itself. A bare OpenVPNOptions leaves both empty, as EmptyConfigHasNoFileDefaults checks.
  EXPECT_EQ(r->Proto, "tcp");
  EXPECT_EQ(r->Compress, "empty");
  EXPECT_EQ(r->Remote, "");
  EXPECT_EQ(warnings_, (std::vector<std::string>{
                           "warn: unsupported key in line 0\n",
                           "warn: unsupported key in line 1\n",
                           "warn: unsupported key in line 2\n",
                           "warn: unsupported key in line 5\n",
                       }));
}

// Each row checks one text field, named by a pointer to member, so a single loop serves directives
// that write to different fields.
TEST_F(ConfigFileTest, DirectiveValues) {
  struct Case {
    const char* text;
    std::string OpenVPNOptions::*field;
    const char* want;
  };
  // For "tls-version-max", a missing argument gives "1.3", while the values 1.3 and 1.1 change
  // nothing and do not fail the read: after 1.2, the 1.1 line leaves "1.2". "compress migrate"
  // ends as "empty", the value for no framing. Splitting at spaces alone lets an IPv6 host keep
  // its colons.
  const Case cases[] = {
      {"tls-version-max", &OpenVPNOptions::TLSMaxVer, "1.3"},
      {"tls-version-max 1.3", &OpenVPNOptions::TLSMaxVer, ""},
      {"tls-version-max 1.2", &OpenVPNOptions::TLSMaxVer, "1.2"},
      {"tls-version-max 1.2\ntls-version-max 1.1", &OpenVPNOptions::TLSMaxVer, "1.2"},
      {"compress", &OpenVPNOptions::Compress, "stub"},
      {"compress stub", &OpenVPNOptions::Compress, "stub"},
      {"compress stub-v2", &OpenVPNOptions::Compress, "stub-v2"},
      {"compress lzo", &OpenVPNOptions::Compress, "lzo"},
      {"compress lz4", &OpenVPNOptions::Compress, "lz4"},
      {"compress lz4-v2", &OpenVPNOptions::Compress, "lz4-v2"},
      {"compress migrate", &OpenVPNOptions::Compress, "empty"},
      {"comp-lzo", &OpenVPNOptions::Compress, "lzo"},
      {"comp-lzo yes", &OpenVPNOptions::Compress, "lzo"},
      {"comp-lzo adaptive", &OpenVPNOptions::Compress, "lzo"},
      {"comp-lzo no", &OpenVPNOptions::Compress, "lzo-no"},
      {"comp-lzo no\ncompress stub", &OpenVPNOptions::Compress, "stub"},
      {"allow-compression", &OpenVPNOptions::AllowCompression, "yes"},
      {"allow-compression asym", &OpenVPNOptions::AllowCompression, "asym"},
      {"ns-cert-type server", &OpenVPNOptions::NSCertType, "server"},
      {"cipher CHACHA20-POLY1305", &OpenVPNOptions::Cipher, "CHACHA20-POLY1305"},
      {"data-ciphers-fallback aes-256-cbc", &OpenVPNOptions::DataCiphersFallback, "AES-256-CBC"},
      {"proto udp\nproto tcp", &OpenVPNOptions::Proto, "tcp"},
      {"cipher AES-128-CBC", &OpenVPNOptions::Cipher, "AES-128-CBC"},
      {"auth SHA1", &OpenVPNOptions::Auth, "SHA1"},
      {"remote 2001:db8::1 1194", &OpenVPNOptions::Remote, "2001:db8::1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = Read(std::string(c.text) + "\n");
    ASSERT_TRUE(r.Ok()) << r.Err().Text();
    EXPECT_EQ((*r).*(c.field), c.want);
  }
}

TEST_F(ConfigFileTest, InlineBlocks) {
  // Any closing line closes the open block; a later block replaces bytes.
  auto r = Read("<ca>\nfirst\n</ca>\n<ca>\n a \n\n# dropped\n<cert>\n</key>\n");
  ASSERT_TRUE(r.Ok()) << r.Err().Text();
  // The second block replaces "first". Inside it " a " is trimmed, the blank line is kept as a
  // bare line feed, the "#" line is left out, and "<cert>" is plain text because a block is
  // already open.
  EXPECT_EQ(std::string(r->CA.begin(), r->CA.end()), "a\n\n<cert>\n");
  // The bytes belong to the tag that opened the block. "</key>" merely ends it and stores nothing
  // under Key.
  EXPECT_TRUE(r->Key.empty());
  EXPECT_TRUE(r->Cert.empty());
}

TEST_F(ConfigFileTest, CredentialsFile) {
  struct Case {
    const char* content;
    const char* user;  // nullptr: fails with `err`
    const char* pass;
    const char* err;
  };
  // The file must have exactly two lines; a missing last line feed does no harm. A trailing blank
  // line counts as a third and makes the file malformed. Carriage returns are removed before the
  // empty check, so "\r\n" as the second line is an empty password.
  const Case cases[] = {
      {"bob\npw\n", "bob", "pw", nullptr},
      {"bob\r\npw\r\n", "bob", "pw", nullptr},
      {"bob\npw", "bob", "pw", nullptr},
      {"bob pw\n", nullptr, nullptr, "openvpn: bad config: malformed credentials file"},
      {"bob\npw\n\n", nullptr, nullptr, "openvpn: bad config: malformed credentials file"},
      {"bob\npw\nx\n", nullptr, nullptr, "openvpn: bad config: malformed credentials file"},
      {"", nullptr, nullptr, "openvpn: bad config: malformed credentials file"},
      {"\npw\n", nullptr, nullptr, "openvpn: bad config: empty username in creds file"},
      {"bob\n\r\n", nullptr, nullptr, "openvpn: bad config: empty password in creds file"},
  };
  for (const auto& c : cases) {
    // The quotes make an empty file or stray line feeds visible in the trace.
    SCOPED_TRACE(testing::Message() << '"' << c.content << '"');
    Write(dir_ / "creds.txt", c.content);
    auto r = Read("auth-user-pass creds.txt\n");
    if (c.user) {
      ASSERT_TRUE(r.Ok()) << r.Err().Text();
      EXPECT_EQ(r->Username, c.user);
      EXPECT_EQ(r->Password, c.pass);
    } else {
      ASSERT_FALSE(r.Ok());
      EXPECT_TRUE(r.Err().Is(ErrBadConfig));
      EXPECT_EQ(r.Err().Text(), c.err);
    }
  }
}

TEST_F(ConfigFileTest, ReadErrors) {
  auto missing = ReadConfigFile(dir_ / "nope.ovpn");
  ASSERT_FALSE(missing.Ok());
  // A file that cannot be opened is not a bad configuration. Callers can tell the two apart with
  // Is().
  EXPECT_FALSE(missing.Err().Is(ErrBadConfig));
  EXPECT_NE(missing.Err().Text().find("nope.ovpn"), std::string::npos);

  // 70 KiB is over the 64 KiB line limit. The long line is a comment, so the limit holds before
  // the line's content matters.
  auto longLine = Read("remote a 1\n# " + std::string(70 * 1024, 'x') + "\n");
  ASSERT_FALSE(longLine.Ok());
  EXPECT_NE(longLine.Err().Text().find("line too long"), std::string::npos);

  // A folder reads as an error, not as an empty configuration.
  auto folder = ReadConfigFile(dir_);
  ASSERT_FALSE(folder.Ok());
  // Linux opens a folder and fails to read it; Windows fails to open it.
  const std::string text = folder.Err().Text();
  // rfind with start position 0 can match only at the beginning, which makes it a "starts with"
  // test. The system's own message after the colon differs between platforms and is not compared.
  EXPECT_TRUE(text.rfind("read " + dir_.string() + ": ", 0) == 0 ||
              text.rfind("open " + dir_.string() + ": ", 0) == 0)
      << text;

#ifndef _WIN32
  // A source without line feeds stops at the line limit instead of being
  // read whole into memory.
  auto endless = ReadConfigFile("/dev/zero");
  ASSERT_FALSE(endless.Ok());
  EXPECT_EQ(endless.Err().Text(), "read /dev/zero: line too long");
#endif
}

// The app writes the configuration into the user's temporary folder, whose
// path holds the user's name: any script, and a code page on Windows that
// cannot spell it. The path arrives as UTF-8 text (command line, "ca" lines).
TEST_F(ConfigFileTest, FolderWithAChineseName) {
  const std::string name = "用户 张三";
  const std::string folder = runtimex::UTF8FromPath(root_) + "/" + name;
  // On Windows, building a path straight from a std::string goes through the code page, which may
  // not hold these characters. The conversion helpers keep the bytes as UTF-8.
  const fs::path dir = runtimex::PathFromUTF8(folder);
  fs::create_directories(dir / "keys");
  Write(dir / "auth.txt", "alice\nsecret\n");
  Write(dir / "keys" / "ca.pem", "pem");
  Write(dir / "client.ovpn", "remote 10.0.0.1 1194\nca keys/ca.pem\nauth-user-pass auth.txt\n");

  auto cfg = NewConfig({WithConfigFile(runtimex::PathFromUTF8(folder + "/client.ovpn"))});
  ASSERT_TRUE(cfg.Ok()) << cfg.Err().Text();
  const auto& o = cfg->OpenVPNOptions();
  EXPECT_EQ(o.Username, "alice");
  // CAPath is UTF-8 text, not a native path, so whoever opens the file has to go through
  // PathFromUTF8, as the next check does.
  EXPECT_NE(o.CAPath.find(name), std::string::npos) << o.CAPath;
  EXPECT_TRUE(fs::is_regular_file(runtimex::PathFromUTF8(o.CAPath))) << o.CAPath;

  auto missing = ReadConfigFile(runtimex::PathFromUTF8(folder + "/nope.ovpn"));
  ASSERT_FALSE(missing.Ok());
  // Error texts also spell the folder in UTF-8, so the message stays readable for any user name.
  EXPECT_NE(missing.Err().Text().find(folder), std::string::npos) << missing.Err().Text();
}

TEST_F(ConfigFileTest, LineLengthLimit) {
  // 64 KiB per line including its line feed; a carriage return counts.
  const size_t kMax = 64 * 1024;
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  const std::string hash = "#";
  // The longest good line is "#" plus 65534 characters, 65535 bytes, and its line feed makes
  // 65536. Without a line feed the content is still held to 65535 bytes, so "#" plus 65535
  // characters fails either way. In the "\r\n" case the carriage return is the byte too many.
  const Case cases[] = {
      {"longest line", hash + std::string(kMax - 2, 'x') + "\n", true},
      {"longest last line without line feed", hash + std::string(kMax - 2, 'x'), true},
      {"one byte more", hash + std::string(kMax - 1, 'x') + "\n", false},
      {"one byte more without line feed", hash + std::string(kMax - 1, 'x'), false},
      {"carriage return counts", hash + std::string(kMax - 2, 'x') + "\r\n", false},
      {"long line after short ones", "proto udp\n\n" + hash + std::string(kMax, 'x'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Read(c.text);
    ASSERT_EQ(r.Ok(), c.ok) << (r.Ok() ? "" : r.Err().Text());
    if (!c.ok) {
      // An overlong line in the configuration itself is a read error, unlike the credentials case
      // below, where the same failure is reported as a bad configuration.
      EXPECT_FALSE(r.Err().Is(ErrBadConfig));
      EXPECT_EQ(r.Err().Text(), "read " + (dir_ / "client.ovpn").string() + ": line too long");
    }
  }
  // The credentials file has the same limit; its read error becomes the
  // detail of a bad-config error.
  Write(dir_ / "creds.txt", std::string(kMax, 'u') + "\npw\n");
  auto creds = Read("auth-user-pass creds.txt\n");
  ASSERT_FALSE(creds.Ok());
  EXPECT_TRUE(creds.Err().Is(ErrBadConfig));
  EXPECT_EQ(creds.Err().Text(),
            "openvpn: bad config: read " + (dir_ / "creds.txt").string() + ": line too long");
}

// Covers the way from a file to a usable Config, where WithConfigFile adds two things to the plain
// reader: the check for authentication data and the "cannot parse config file: " prefix.
TEST_F(ConfigFileTest, NewConfigWithFile) {
  Write(dir_ / "good.ovpn",
        "remote 10.0.0.1 1194\nproto udp\n<ca>\nC\n</ca>\nauth-user-pass auth.txt\n");
  Write(dir_ / "certs-only.ovpn", "<ca>\nC\n</ca>\n<cert>\nX\n</cert>\n");
  Write(dir_ / "bad.ovpn", "cipher BF-CBC\n");

  auto log = std::make_shared<model::CaptureLogger>();
  auto good = NewConfig({WithConfigFile(dir_ / "good.ovpn"), WithLogger(log)});
  ASSERT_TRUE(good.Ok()) << good.Err().Text();
  EXPECT_EQ(good->OpenVPNOptions().Username, "alice");
  // The addresses are compared because the configuration must share the caller's logger, not a
  // copy of it.
  EXPECT_EQ(&good->Logger(), log.get());
  EXPECT_EQ(good->Remote().Endpoint, "10.0.0.1:1194");
  EXPECT_EQ(good->Remote().Protocol, "udp");

  // A CA and a certificate without the key, and no user name, are not enough to log in.
  // ReadConfigFile alone accepts such files, as InlineBlocks shows; the refusal comes with
  // WithConfigFile.
  auto noAuth = NewConfig({WithConfigFile(dir_ / "certs-only.ovpn")});
  ASSERT_FALSE(noAuth.Ok());
  EXPECT_TRUE(noAuth.Err().Is(ErrMissingAuthInfo));
  EXPECT_EQ(noAuth.Err().Text(), "missing auth info");

  auto bad = NewConfig({WithConfigFile(dir_ / "bad.ovpn")});
  ASSERT_FALSE(bad.Ok());
  // The added prefix must not hide the kind of error: Is() still finds ErrBadConfig beneath it.
  EXPECT_TRUE(bad.Err().Is(ErrBadConfig));
  EXPECT_EQ(bad.Err().Text(),
            "cannot parse config file: openvpn: bad config: unsupported cipher: BF-CBC");

  auto missing = NewConfig({WithConfigFile(dir_ / "nope.ovpn")});
  ASSERT_FALSE(missing.Ok());
  // Only the start is compared, since the text after the path is the operating system's cause.
  EXPECT_EQ(missing.Err().Text().rfind(
                "cannot parse config file: open " + (dir_ / "nope.ovpn").string() + ": ", 0),
            0u)
      << missing.Err().Text();
}

// Without a file the options stay as the struct declares them: the reader's "tcp" and "empty" are
// not applied. Code that builds options by hand must set what it needs.
TEST(ConfigTest, EmptyConfigHasNoFileDefaults) {
  auto c = NewConfig();
  ASSERT_TRUE(c.Ok());
  EXPECT_EQ(c->OpenVPNOptions().Proto, "");
  EXPECT_EQ(c->OpenVPNOptions().Compress, "");
  // The pointer form of dynamic_cast gives null for another type, so a wrong tracer fails the
  // check instead of throwing.
  EXPECT_NE(dynamic_cast<model::DummyTracer*>(&c->Tracer()), nullptr);
}

TEST(ConfigTest, RemoteEndpoint) {
  OpenVPNOptions o;
  o.Remote = "2001:db8::1";
  o.Port = "1194";
  o.Proto = "tcp";
  auto c = NewConfig({WithOpenVPNOptions(o)});
  ASSERT_TRUE(c.Ok());
  // An address with colons gets brackets in the endpoint, or its last group could not be told from
  // the port. IPAddr keeps the text as written.
  EXPECT_EQ(c->Remote().Endpoint, "[2001:db8::1]:1194");
  EXPECT_EQ(c->Remote().IPAddr, "2001:db8::1");
}

TEST(OptionsTest, HasAuthInfo) {
  struct Case {
    const char* name;
    OpenVPNOptions o;
    bool want;
  };
  // Fills a fresh options object through the given lambda, so each row states only the fields that
  // matter to it. The lambda runs at once, which makes capturing b by reference fine.
  auto with = [](auto f) {
    OpenVPNOptions o;
    f(o);
    return o;
  };
  std::vector<uint8_t> b{1};
  // A CA is needed in each accepted row here, together with either certificate and key or user
  // name and password. One byte is enough for an inline item, because only its presence is asked
  // for. A user name alone fails.
  const Case cases[] = {
      {"nothing", {}, false},
      {"paths", with([](auto& o) { o.CAPath = o.CertPath = o.KeyPath = "/x"; }), true},
      {"paths without key", with([](auto& o) { o.CAPath = o.CertPath = "/x"; }), false},
      {"inline", with([&](auto& o) { o.CA = o.Cert = o.Key = b; }), true},
      {"inline ca and cert", with([&](auto& o) { o.CA = o.Cert = b; }), false},
      {"inline ca and user", with([&](auto& o) {
         o.CA = b;
         o.Username = "u";
         o.Password = "p";
       }),
       true},
      {"user only", with([](auto& o) { o.Username = "u"; }), false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.o.HasAuthInfo(), c.want) << c.name;
}

// Runs both halves of the negotiation on the same options: what the client offers, and what it
// settles on after the server's answer.
TEST(OptionsTest, CipherNegotiation) {
  auto with = [](std::string cipher, std::vector<std::string> list, std::string fallback) {
    OpenVPNOptions o;
    o.Cipher = std::move(cipher);
    o.DataCiphers = std::move(list);
    o.DataCiphersFallback = std::move(fallback);
    return o;
  };
  // The same names in the same order as kDefaultDataCiphers, so a change to that list must be
  // repeated here.
  const std::vector<std::string> defaults = {"AES-256-GCM", "AES-128-GCM", "CHACHA20-POLY1305"};
  struct Case {
    const char* name;
    OpenVPNOptions o;
    std::vector<std::string> offered;
    const char* pushed;
    std::string want;  // or the error's text
  } cases[] = {
      {"nothing named: the defaults, pushed one taken", with("", {}, ""), defaults,
       "CHACHA20-POLY1305", "CHACHA20-POLY1305"},
      {"pushed in other case", with("", {}, ""), defaults, "aes-128-gcm", "AES-128-GCM"},
      {"pushed but not offered",
       with("", {"AES-256-GCM"}, ""),
       {"AES-256-GCM"},
       "AES-256-CBC",
       "data channel negotiation failed: the server pushed AES-256-CBC, which data-ciphers does "
       "not offer"},
      {"nothing pushed, nothing to fall back to", with("", {}, ""), defaults, "",
       "data channel negotiation failed: the server negotiated no cipher; name its cipher with "
       "data-ciphers-fallback"},
      {"nothing pushed, fallback", with("", {}, "AES-256-CBC"), defaults, "", "AES-256-CBC"},
      {"cipher alone: nothing offered, it is used",
       with("AES-128-CBC", {}, ""),
       {},
       "",
       "AES-128-CBC"},
      {"cipher alone, a server that pushes anyway",
       with("AES-128-CBC", {}, ""),
       {},
       "AES-256-GCM",
       "AES-256-GCM"},
      {"cipher alone, pushed one unusable",
       with("AES-128-CBC", {}, ""),
       {},
       "BF-CBC",
       "data channel negotiation failed: the server pushed BF-CBC, which the data channel cannot "
       "use"},
      {"cipher and data-ciphers: the list is offered",
       with("AES-256-CBC", {"AES-128-GCM"}, ""),
       {"AES-128-GCM"},
       "",
       "AES-256-CBC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.o.OfferedCiphers(), c.offered);
    auto got = c.o.NegotiatedCipher(c.pushed);
    // The column `want` holds either the cipher or the full error text, so a case that succeeds
    // when it should fail also shows up here.
    EXPECT_EQ(got.Ok() ? *got : got.Err().Text(), c.want);
    if (!got.Ok()) EXPECT_TRUE(got.Err().Is(ErrNegotiation));
  }
}

TEST(OptionsTest, CompressionOf) {
  struct Case {
    const char* directive;
    std::vector<std::string> args;
    const char* want;  // or the error's detail
  } cases[] = {
      {"compress", {}, "stub"},
      {"compress", {"lz4-v2"}, "lz4-v2"},
      {"compress", {"stub-v2"}, "stub-v2"},
      {"comp-lzo", {}, "lzo"},
      {"comp-lzo", {"no"}, "lzo-no"},
      {"compress", {"zstd"}, "compress: unknown algorithm zstd"},
  };
  for (const auto& c : cases) {
    auto got = CompressionOf(c.directive, c.args);
    // On failure the shared prefix is added to `want`, so the table holds just the detail. The
    // same function reads pushed lines, so these results apply to them too.
    EXPECT_EQ(got.Ok() ? *got : got.Err().Text(),
              got.Ok() ? c.want : std::string("openvpn: bad config: ") + c.want)
        << c.directive;
  }
}

TEST(OptionsTest, ServerOptionsString) {
  struct Case {
    const char* cipher;
    const char* auth;
    const char* proto;
    const char* compress;
    std::string want;
  };
  // The leading part is the same for each cipher and transport in the table, including the
  // link-mtu figure; it does not follow the cipher's real overhead.
  const std::string base = "V4,dev-type tun,link-mtu 1549,tun-mtu 1500,proto ";
  // The key size follows the cipher, 128, 192 or 256 bits, with 256 for CHACHA20-POLY1305. An
  // empty auth is written as SHA1 and an empty protocol as UDP. Both "empty" and "" add no
  // compression part at the end. The texts must match byte for byte, including "lzo-comp no" for
  // the value "lzo-no".
  const Case cases[] = {
      {"AES-256-GCM", "SHA512", "udp", "empty",
       base + "UDPv4,cipher AES-256-GCM,auth SHA512,keysize 256,key-method 2,tls-client"},
      {"CHACHA20-POLY1305", "", "udp", "lz4-v2",
       base + "UDPv4,cipher CHACHA20-POLY1305,auth SHA1,keysize 256,key-method 2,tls-client,"
              "compress lz4-v2"},
      {"AES-128-GCM", "SHA1", "udp", "lzo",
       base + "UDPv4,cipher AES-128-GCM,auth SHA1,keysize 128,key-method 2,tls-client,comp-lzo"},
      {"AES-128-CBC", "SHA1", "tcp", "stub",
       base +
           "TCPv4,cipher AES-128-CBC,auth SHA1,keysize 128,key-method 2,tls-client,compress stub"},
      {"AES-192-GCM", "SHA256", "tcp", "lzo-no",
       base +
           "TCPv4,cipher AES-192-GCM,auth SHA256,keysize 192,key-method 2,tls-client,lzo-comp no"},
      {"AES-256-CBC", "SHA256", "", "",
       base + "UDPv4,cipher AES-256-CBC,auth SHA256,keysize 256,key-method 2,tls-client"},
      // Without "cipher", the first cipher offered.
      {"", "SHA256", "tcp", "stub",
       base + "TCPv4,cipher AES-256-GCM,auth SHA256,keysize 256,key-method 2,tls-client,compress "
              "stub"},
  };
  for (const auto& c : cases) {
    // Family is left empty, so each row expects the v4 form; ProtoForms covers v6.
    OpenVPNOptions o;
    o.Cipher = c.cipher;
    o.Auth = c.auth;
    o.Proto = c.proto;
    o.Compress = c.compress;
    EXPECT_EQ(o.ServerOptionsString(), c.want) << c.cipher << "/" << c.compress;
  }
}

}  // namespace
}  // namespace engine::config
