/*
 * Checks the codec for the messages inside the TLS session by feeding it literal bytes and
 * comparing exact results. The larger tests are tables of rows run in a loop, and a failing row is
 * named by SCOPED_TRACE or by the message of the assertion. Two helpers prepare input: one turns
 * text into bytes, the other assembles a server key-method-2 message. Push replies are mostly
 * written without their terminating zero, which the loop adds before the call. The error tables
 * compare both the sentinel and the full text, so rewording an error message breaks them.
 */
#include "core/engine/tlssession/messages.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/engine/model/capture_logger.h"

namespace engine::tlssession {
namespace {

// The text keeps embedded zeros only when the caller passes a std::string of known length. A bare
// literal would end at its first zero on conversion to string_view, which is why callers write
// std::string("...\0", n) or append '\0' as a character.
std::vector<uint8_t> B(std::string_view s) { return {s.begin(), s.end()}; }

// Lays out four zero bytes, the method byte, 64 key bytes, a two-byte big-endian length, the
// options and a zero, then the trailer. With "V4" and no trailer that is 4 + 1 + 64 + 2 + 3 = 74
// bytes; with empty options it is 72.
std::vector<uint8_t> ServerMessage(uint8_t method, std::string_view options,
                                   std::string_view trailer = "") {
  std::vector<uint8_t> m = {0, 0, 0, 0, method};
  // The bytes count from 1 to 64, so R1 must come out as 1..32 and R2 as 33..64. A shifted or
  // swapped half shows at once.
  for (int i = 0; i < 64; ++i) m.push_back(static_cast<uint8_t>(i + 1));
  // The length includes the terminating zero, so "V4" is announced as 3, not 2.
  uint16_t len = static_cast<uint16_t>(options.size() + 1);
  m.push_back(static_cast<uint8_t>(len >> 8));
  m.push_back(static_cast<uint8_t>(len));
  m.insert(m.end(), options.begin(), options.end());
  m.push_back(0);
  m.insert(m.end(), trailer.begin(), trailer.end());
  return m;
}

// Pins the exact wire layout: header and method byte, the 112 key bytes unchanged, then options,
// user name, password and peer information in that order. The call leaves out the last argument,
// so the default kPeerInfo is expected at the end.
TEST(ClientControlMessage, LayoutWithEmptyCredentials) {
  std::vector<uint8_t> key(112);
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i);
  auto m = encodeClientControlMessageAsBytes(key, "V4,tls-client", "", "");
  ASSERT_TRUE(m.Ok()) << m.Err().Text();
  std::vector<uint8_t> want = {0, 0, 0, 0, 2};
  want.insert(want.end(), key.begin(), key.end());
  // Appends one string as the encoder must write it, with a length that counts the closing zero.
  // "V4,tls-client" has 13 characters and gets the prefix 0, 14; an empty string still takes three
  // bytes: 0, 1, 0.
  auto str = [&want](std::string_view s) {
    want.push_back(static_cast<uint8_t>((s.size() + 1) >> 8));
    want.push_back(static_cast<uint8_t>(s.size() + 1));
    want.insert(want.end(), s.begin(), s.end());
    want.push_back(0);
  };
  str("V4,tls-client");
  str("");
  str("");
  str("IV_VER=2.5.5\nIV_PROTO=2\n");
  EXPECT_EQ(*m, want);
}

// 65535 characters and the terminating zero make 65536, one more than a two-byte length can
// express, so the encoder has to refuse rather than wrap the length round to 0.
TEST(ClientControlMessage, TooLongUserNameFails) {
  std::vector<uint8_t> key(112);
  auto m = encodeClientControlMessageAsBytes(key, "", std::string(65535, 'u'), "p");
  ASSERT_FALSE(m.Ok());
  EXPECT_EQ(m.Err().Text(), "can't encode option:string too large");
}

TEST(PushRequest, IsTextAndZero) {
  EXPECT_EQ(PushRequest(), B(std::string("PUSH_REQUEST") + '\0'));
}

TEST(ServerControlMessage, Errors) {
  // Empty options give a 72-byte message. Cut to 70 bytes, it lacks the second byte of the options
  // length, which ends at byte 71 (4 + 1 + 64 + 2).
  auto seventy = ServerMessage(2, "");
  seventy.resize(70);
  auto badOptions = ServerMessage(2, "V4");
  // The announced length still fits the data, so the missing terminator is the sole reason for
  // this row to fail.
  badOptions.back() = 'x';  // no trailing zero
  struct Case {
    const char* name;
    std::vector<uint8_t> in;
    const Error* sentinel;
    std::string text;
  } cases[] = {
      {"empty", {}, &ErrMissingHeader, "missing four-byte all-zero header"},
      {"three bytes", {0, 0, 0}, &ErrMissingHeader, "missing four-byte all-zero header"},
      {"nonzero header", {0, 0, 1, 0, 2}, &ErrBadHeader, "expected four-byte all-zero header"},
      {"exactly 70 bytes", seventy, &ErrBadControlMessage,
       "cannot parse control message: bad len from server:70"},
      {"key method 1", ServerMessage(1, "V4"), &ErrUnsupportedKeyMethod,
       "unsupported key method: 1"},
      {"bad options string", badOptions, &ErrBadControlMessage,
       "cannot parse control message:bad options string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parseServerControlMessage(c.in);
    ASSERT_FALSE(r.Ok());
    // The sentinel must still match when detail has been added to the text, as in "unsupported key
    // method: 1".
    EXPECT_TRUE(r.Err().Is(*c.sentinel));
    EXPECT_EQ(r.Err().Text(), c.text);
  }
}

// Bytes after the options string must neither fail the parse nor end up in the options, and the
// options come back without their terminating zero.
TEST(ServerControlMessage, ParsesKeysAndOptionsIgnoringTrailer) {
  // The server's empty user name and password follow the options string.
  auto msg = ServerMessage(2, "V4,dev-type tun,tun-mtu 1500", std::string("\0\1\0\0\1\0", 6));
  auto r = parseServerControlMessage(msg);
  ASSERT_TRUE(r.Ok()) << r.Err().Text();
  EXPECT_EQ(r->options, "V4,dev-type tun,tun-mtu 1500");
  EXPECT_EQ(r->R1[0], 1);
  EXPECT_EQ(r->R1[31], 32);
  EXPECT_EQ(r->R2[0], 33);
  EXPECT_EQ(r->R2[31], 64);
}

// Ten bytes do not reach the length field, so the answer is the 71 bytes of the fixed part. Once
// those 71 are there the length can be read: the 15 characters and their zero add 16, which gives
// 87, the size of the whole message. Asking again with everything present gives the same number,
// so a reader can compare it with what it holds.
TEST(ServerControlMessage, NeedsTellsWhenAMessageIsComplete) {
  auto msg = ServerMessage(2, "V4,tun-mtu 1500");
  EXPECT_EQ(serverControlMessageNeeds(std::span(msg).first(10)), 71u);
  EXPECT_EQ(serverControlMessageNeeds(std::span(msg).first(71)), msg.size());
  EXPECT_EQ(serverControlMessageNeeds(msg), msg.size());
}

// The explicit lengths in the rows count the terminating zero: "AUTH_FAILED" has 11 letters and is
// given 12. A reason after the comma does not change the error, and input that is neither a
// refusal nor a push reply, the empty one included, is a bad server reply.
TEST(PushReply, Errors) {
  model::CaptureLogger log;
  struct Case {
    std::string in;
    const Error* sentinel;
    std::string text;
  } cases[] = {
      {std::string("AUTH_FAILED\0", 12), &ErrBadAuth, "server says: bad auth"},
      {std::string("AUTH_FAILED,session expired\0", 28), &ErrBadAuth, "server says: bad auth"},
      {std::string("RESTART\0", 8), &ErrBadServerReply, "bad server reply:expected push reply"},
      {"", &ErrBadServerReply, "bad server reply:expected push reply"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = parseServerPushReply(log, B(c.in));
    ASSERT_FALSE(r.Ok());
    EXPECT_TRUE(r.Err().Is(*c.sentinel));
    EXPECT_EQ(r.Err().Text(), c.text);
  }
}

TEST(PushReply, TunnelInfoFromOptions) {
  struct Case {
    std::string reply;
    std::string gw, ip, mask;
    // Tells a pushed "peer-id 0" from no peer ID at all, since the number is 0 in both cases.
    bool hasPeer;
    int peer;
    // Rows that leave this out get an empty string, so they also check that no IPv6 address
    // appears. The prefix length is cut off: fd7e:8::1000/64 becomes fd7e:8::1000.
    std::string ipv6;
  } cases[] = {
      {"PUSH_REPLY,route-gateway 10.8.0.1,ifconfig 10.8.0.2 255.255.255.0,peer-id 0", "10.8.0.1",
       "10.8.0.2", "255.255.255.0", true, 0},
      {"PUSH_REPLY,route 10.1.0.0 255.255.0.0,route 10.2.0.0 255.255.0.0,route-gateway 10.8.0.1",
       "10.2.0.0", "", "", false, 0},
      {"PUSH_REPLY,route-gateway 10.9.0.1,peer-id 7", "10.9.0.1", "", "", true, 7},
      {"PUSH_REPLY,peer-id seven", "", "", "", false, 0},
      {"PUSH_REPLY,peer-id 1 2", "", "", "", false, 0},
      {"PUSH_REPLY,ifconfig 10.8.0.6", "", "10.8.0.6", "", false, 0},
      {"PUSH_REPLY,ifconfig-ipv6 fd7e:8::1000/64 fd7e:8::1,ifconfig 10.8.0.2 255.255.255.0", "",
       "10.8.0.2", "255.255.255.0", false, 0, "fd7e:8::1000"},
      {"PUSH_REPLY,ifconfig-ipv6 2001:db8::2", "", "", "", false, 0, "2001:db8::2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    model::CaptureLogger log;
    auto r = parseServerPushReply(log, B(c.reply + '\0'));
    ASSERT_TRUE(r.Ok()) << r.Err().Text();
    EXPECT_EQ(r->GW, c.gw);
    EXPECT_EQ(r->IP, c.ip);
    EXPECT_EQ(r->NetMask, c.mask);
    EXPECT_EQ(r->HasPeerID, c.hasPeer);
    EXPECT_EQ(r->PeerID, c.peer);
    EXPECT_EQ(r->IPv6, c.ipv6);
    // None of the rows pushes an MTU, so the field must keep its zero.
    EXPECT_EQ(r->MTU, 0);
  }
}

TEST(PushReply, DNSServersInPushedOrder) {
  struct Case {
    std::string reply;
    std::vector<std::string> want;
  } cases[] = {
      {"PUSH_REPLY,ifconfig 10.8.0.2 255.255.255.0", {}},
      {"PUSH_REPLY,dhcp-option DNS 10.8.0.1", {"10.8.0.1"}},
      // Every item counts, not only the last one of the name.
      {"PUSH_REPLY,dhcp-option DNS 10.8.0.1,route-gateway 10.8.0.1,dhcp-option DNS 9.9.9.9",
       {"10.8.0.1", "9.9.9.9"}},
      {"PUSH_REPLY,dhcp-option DNS 10.8.0.1,dhcp-option DOMAIN corp.example,dhcp-option DNS "
       "10.8.0.2",
       {"10.8.0.1", "10.8.0.2"}},
      {"PUSH_REPLY,dhcp-option DNS 10.8.0.1,dhcp-option DNS 10.8.0.1", {"10.8.0.1"}},
      // Not IPv4 or not well formed: skipped, the rest kept.
      {"PUSH_REPLY,dhcp-option DNS 2001:db8::1,dhcp-option DNS 10.8.0.3", {"10.8.0.3"}},
      {"PUSH_REPLY,dhcp-option DNS 256.1.1.1,dhcp-option DNS 10.8.0.1.5,dhcp-option DNS 10.8.0",
       {}},
      {"PUSH_REPLY,dhcp-option DNS 010.8.0.1,dhcp-option DNS +1.2.3.4,dhcp-option DNS ns.example",
       {}},
      {"PUSH_REPLY,dhcp-option DNS,dhcp-option DNS  10.8.0.1,dhcp-option DNS 10.8.0.1 x", {}},
      {"PUSH_REPLY,dhcp-option dns 10.8.0.1,dhcp-option WINS 10.8.0.9", {}},
      {"PUSH_REPLY,dhcp-option DNS 0.0.0.0,dhcp-option DNS 255.255.255.255",
       {"0.0.0.0", "255.255.255.255"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    model::CaptureLogger log;
    auto r = parseServerPushReply(log, B(c.reply + '\0'));
    ASSERT_TRUE(r.Ok()) << r.Err().Text();
    EXPECT_EQ(r->DNS, c.want);
  }
  // Without any bytes, not even the message name, the result is an empty list.
  EXPECT_TRUE(pushedDNSServers({}).empty());
}

TEST(PushReply, KeepaliveTimers) {
  struct Case {
    std::string reply;
    // An optional keeps "ping 0" apart from no ping at all. Values that are not one plain number,
    // or that do not fit an int such as 99999999999, count as not pushed, and they leave the other
    // timer alone.
    std::optional<int> ping, pingRestart;
  } cases[] = {
      {"PUSH_REPLY,ifconfig 10.8.0.2 255.255.255.0", {}, {}},
      {"PUSH_REPLY,ping 10,ping-restart 120,ifconfig 10.8.0.2 255.255.255.0", 10, 120},
      {"PUSH_REPLY,ping-restart 60", {}, 60},
      {"PUSH_REPLY,ping 0,ping-restart 0", 0, 0},
      {"PUSH_REPLY,ping 10,ping 5", 5, {}},  // the last one counts
      // Not a count of seconds: as if not pushed.
      {"PUSH_REPLY,ping ten,ping-restart -1", {}, {}},
      {"PUSH_REPLY,ping,ping-restart 10 20", {}, {}},
      {"PUSH_REPLY,ping 99999999999,ping-restart 1x", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    model::CaptureLogger log;
    auto r = parseServerPushReply(log, B(c.reply + '\0'));
    ASSERT_TRUE(r.Ok()) << r.Err().Text();
    EXPECT_EQ(r->Ping, c.ping);
    EXPECT_EQ(r->PingRestart, c.pingRestart);
  }
}

// The exit notification the server sends on its control channel when it
// stops with explicit-exit-notify; every other control message is not one.
TEST(ControlMessage, RestartIsTheServersExitNotification) {
  // The word must stand at the very start, in upper case, and be followed by the end or a comma,
  // so "RESTARTED" and "INFO,RESTART" do not count. The next server is asked for by "[N]" right
  // after the comma; other text there, or a lone "[", is still a plain restart.
  struct Case {
    std::string msg;
    bool restart;
    bool nextServer = false;
  } cases[] = {
      {std::string("RESTART") + '\0', true},
      {"RESTART", true},  // without its terminating zero
      {std::string("RESTART,[N]") + '\0', true, true},
      {std::string("RESTART,[N] server going away") + '\0', true, true},
      {std::string("RESTART,server going away") + '\0', true},
      {std::string("RESTART,[") + '\0', true},
      {std::string("RESTARTED") + '\0', false},
      {std::string("restart") + '\0', false},
      {std::string(" RESTART") + '\0', false},
      {std::string("AUTH_FAILED,RESTART") + '\0', false},
      {std::string("INFO,RESTART") + '\0', false},
      {std::string("PUSH_REPLY,ping 10") + '\0', false},
      {std::string("") + '\0', false},
      {"", false},
      // Only the text up to the terminating zero counts.
      {std::string("HALT") + '\0' + "RESTART", false},
      {std::string("RESTART") + '\0' + ",[N]", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.msg);
    auto r = parseRestartMessage(B(c.msg));
    ASSERT_EQ(r.has_value(), c.restart);
    // The flag can be read only when a message was recognised, since dereferencing an empty
    // optional is undefined.
    if (r) EXPECT_EQ(r->nextServer, c.nextServer);
  }
}

// The map keeps the last item of a name, so ping is 20, not 10, and the message name itself
// becomes a key without arguments. This is why the DNS servers, which may repeat, are taken from
// the raw bytes and not from the map.
TEST(PushReply, OptionsMapAndItsLogLine) {
  auto m =
      pushedOptionsAsMap(B(std::string("PUSH_REPLY,ping 10,topology subnet,ping 20,x") + '\0'));
  EXPECT_EQ(FormatRemoteOptions(m), "map[PUSH_REPLY:[] ping:[20] topology:[subnet] x:[]]");
  EXPECT_TRUE(pushedOptionsAsMap({}).empty());

  model::CaptureLogger log;
  ASSERT_TRUE(parseServerPushReply(log, B(std::string("PUSH_REPLY,ping 10") + '\0')).Ok());
  EXPECT_TRUE(log.Has("info", "Server pushed options: map[PUSH_REPLY:[] ping:[10]]"));
}

// What the key-method-2 message tells the server we can do.
TEST(PeerInfo, CiphersAndCompression) {
  // Applies a change to default options, so that a row shows just the settings that matter to it.
  auto with = [](auto f) {
    config::OpenVPNOptions o;
    f(o);
    return o;
  };
  const std::string base = "IV_VER=2.5.5\nIV_PROTO=2\n";
  const std::string allComp = "IV_LZO=1\nIV_LZ4=1\nIV_LZ4v2=1\nIV_COMP_STUB=1\nIV_COMP_STUBv2=1\n";
  const std::string stubComp = "IV_COMP_STUB=1\nIV_COMP_STUBv2=1\n";
  struct Case {
    const char* name;
    config::OpenVPNOptions o;
    std::string want;
  } cases[] = {
      {"nothing named: the defaults",
       {},
       base + "IV_NCP=2\nIV_CIPHERS=AES-256-GCM:AES-128-GCM:CHACHA20-POLY1305\n" + allComp},
      {"cipher alone negotiates nothing", with([](auto& o) { o.Cipher = "AES-256-CBC"; }),
       base + allComp},
      {"a list without both AES-GCM ciphers: no IV_NCP", with([](auto& o) {
         // AES-128-GCM is missing, so IV_NCP is left out, while the ciphers are still announced in
         // the order configured.
         o.DataCiphers = {"CHACHA20-POLY1305", "AES-256-GCM"};
       }),
       base + "IV_CIPHERS=CHACHA20-POLY1305:AES-256-GCM\n" + allComp},
      {"stub framing announces stub only", with([](auto& o) {
         o.Cipher = "AES-256-GCM";
         o.Compress = config::kCompressStubV2;
       }),
       base + stubComp},
      {"allow-compression no", with([](auto& o) {
         // The refusal has to win over the configured LZO framing, so just the two stub framings
         // are announced.
         o.Cipher = "AES-256-GCM";
         o.Compress = config::kCompressLZO;
         o.AllowCompression = "no";
       }),
       base + stubComp},
  };
  for (const auto& c : cases) EXPECT_EQ(PeerInfo(c.o), c.want) << c.name;
}

// The cipher and framing the data channel takes after the push reply.
TEST(PushReply, NegotiatedCipherAndCompression) {
  // An empty cipher and an empty list stand for an options file that names neither; the rows built
  // that way accept the pushed AES-GCM and ChaCha20 ciphers.
  auto with = [](std::string cipher, std::string compress, std::vector<std::string> list = {}) {
    config::OpenVPNOptions o;
    o.Cipher = std::move(cipher);
    o.Compress = std::move(compress);
    o.DataCiphers = std::move(list);
    return o;
  };
  // A pushed framing replaces the one from the options, and compress beats comp-lzo when both are
  // pushed. What the server does not push stays as configured: the rows without a pushed cipher
  // keep AES-128-CBC.
  struct Case {
    const char* name;
    config::OpenVPNOptions o;
    std::string reply;
    std::string cipher, compress;  // or the error's text in cipher
  } cases[] = {
      {"pushed cipher, file framing", with("", "lzo"), "PUSH_REPLY,cipher AES-256-GCM",
       "AES-256-GCM", "lzo"},
      {"pushed compress replaces the file's", with("", "empty"),
       "PUSH_REPLY,cipher CHACHA20-POLY1305,compress lz4-v2", "CHACHA20-POLY1305", "lz4-v2"},
      {"pushed comp-lzo", with("AES-128-CBC", "empty"), "PUSH_REPLY,comp-lzo no", "AES-128-CBC",
       "lzo-no"},
      {"pushed bare compress: stub framing", with("AES-128-CBC", "empty"), "PUSH_REPLY,compress",
       "AES-128-CBC", "stub"},
      {"compress wins over comp-lzo", with("", "empty"),
       "PUSH_REPLY,comp-lzo yes,compress stub-v2,cipher AES-128-GCM", "AES-128-GCM", "stub-v2"},
      {"unknown pushed compression", with("AES-128-CBC", "empty"), "PUSH_REPLY,compress zstd",
       "data channel negotiation failed: the server pushed an unknown compression: compress zstd",
       ""},
      {"cipher not offered", with("", "empty", {"AES-256-GCM"}),
       "PUSH_REPLY,cipher CHACHA20-POLY1305",
       "data channel negotiation failed: the server pushed CHACHA20-POLY1305, which data-ciphers "
       "does not offer",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    model::TunnelInfo info;
    Error err = negotiateDataChannel(c.o, pushedOptionsAsMap(B(c.reply + '\0')), info);
    // No row says outright whether it expects an error, and none needs to. An unexpected error has
    // a text that differs from the cipher name in the row, and an expected error that does not
    // come leaves a cipher that differs from the error text.
    if (err) {
      EXPECT_TRUE(err.Is(config::ErrNegotiation));
      EXPECT_EQ(err.Text(), c.cipher);
      continue;
    }
    EXPECT_EQ(info.Cipher, c.cipher);
    EXPECT_EQ(info.Compress, c.compress);
  }
}

}  // namespace
}  // namespace engine::tlssession
