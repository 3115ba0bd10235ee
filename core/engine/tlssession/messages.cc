/*
 * Builds and reads the plaintext messages that an OpenVPN client and server exchange over the
 * control channel once TLS is up. On the way out, PeerInfo supplies the text for the last field of
 * the key exchange message, and PushRequest asks for the tunnel settings. On the way in,
 * serverControlMessageNeeds gives the size parseServerControlMessage requires, and
 * parseServerPushReply turns pushed options into a TunnelInfo. negotiateDataChannel then completes
 * that TunnelInfo with a cipher and compression, taking the option map that pushedOptionsAsMap
 * produces. The functions share no mutable state, and failures come back as the errors defined at
 * the top.
 */
#include "core/engine/tlssession/messages.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <string_view>

#include "core/engine/bytesx/bytesx.h"

namespace engine::tlssession {

// Means fewer than four bytes arrived, while ErrBadHeader means four arrived and were not all
// zero.
const Error ErrMissingHeader = Error::NewError("missing four-byte all-zero header");
const Error ErrBadHeader = Error::NewError("expected four-byte all-zero header");
const Error ErrBadControlMessage = Error::NewError("cannot parse control message");
const Error ErrUnsupportedKeyMethod = Error::NewError("unsupported key method");
const Error ErrBadAuth = Error::NewError("server says: bad auth");
const Error ErrBadServerReply = Error::NewError("bad server reply");

namespace {

// The size test must come first, since std::equal would otherwise read past the end of a short
// message.
bool HasPrefix(std::span<const uint8_t> b, std::string_view prefix) {
  return b.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), b.begin());
}

// Keeps empty pieces and returns at least one element: "a,,b" gives "a", "", "b", and empty text
// gives one empty string. The option parsers rely on that when they take the first word without
// checking.
std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

// Four decimal parts of 0-255, no signs, no leading zeros.
bool isDottedQuad(std::string_view s) {
  auto parts = Split(s, '.');
  if (parts.size() != 4) return false;
  for (const auto& p : parts) {
    // The limit of three characters also bounds the value at 999, so the sum below can't overflow.
    // A lone "0" passes, while "01" doesn't.
    if (p.empty() || p.size() > 3 || (p.size() > 1 && p[0] == '0')) return false;
    int v = 0;
    for (char c : p) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    if (v > 255) return false;
  }
  return true;
}

}  // namespace

std::string PeerInfo(const config::OpenVPNOptions& o) {
  std::string out(kPeerInfo);
  const auto offered = o.OfferedCiphers();
  if (!offered.empty()) {
    auto has = [&offered](const char* c) {
      return std::find(offered.begin(), offered.end(), c) != offered.end();
    };
    // Servers read IV_NCP=2 as support for both AES-GCM ciphers, so it is sent only when both are
    // offered. The IV_CIPHERS line lists the whole offer in order, for example
    // IV_CIPHERS=AES-256-GCM:AES-128-GCM.
    if (has("AES-256-GCM") && has("AES-128-GCM")) out += "IV_NCP=2\n";
    out += "IV_CIPHERS=";
    for (size_t i = 0; i < offered.size(); ++i) out += (i ? ":" : "") + offered[i];
    out += "\n";
  }
  // With compression refused or limited to stub framing, the LZO and LZ4 lines are left out, so
  // the server isn't told it may choose a real algorithm. The stub lines below are sent in either
  // case.
  const bool stubOnly = o.AllowCompression == "no" || o.Compress == config::kCompressStub ||
                        o.Compress == config::kCompressStubV2;
  if (!stubOnly) out += "IV_LZO=1\nIV_LZ4=1\nIV_LZ4v2=1\n";
  out += "IV_COMP_STUB=1\nIV_COMP_STUBv2=1\n";
  return out;
}

std::vector<uint8_t> PushRequest() {
  const std::string_view text = "PUSH_REQUEST";
  std::vector<uint8_t> out(text.begin(), text.end());
  // The peer expects a zero-terminated string, and the string_view leaves out the literal's
  // terminator. The message is 12 characters plus this byte, 13 in all.
  out.push_back(0);
  return out;
}

Result<std::vector<uint8_t>> encodeClientControlMessageAsBytes(std::span<const uint8_t> keyMaterial,
                                                               std::string_view optionsString,
                                                               std::string_view username,
                                                               std::string_view password,
                                                               std::string_view peerInfo) {
  // Four zero bytes and the key method, 2. The key material follows with no length of its own, so
  // the caller must pass exactly the size the protocol expects.
  std::vector<uint8_t> out = {0, 0, 0, 0, 2};
  out.insert(out.end(), keyMaterial.begin(), keyMaterial.end());
  // The order is fixed by the protocol, because the fields carry no tags and are told apart by
  // position. Empty values therefore go through the encoder as well instead of being skipped.
  for (std::string_view s : {optionsString, username, password, peerInfo}) {
    auto enc = bytesx::EncodeOptionStringToBytes(s);
    if (!enc.Ok()) return enc.Err();
    out.insert(out.end(), enc->begin(), enc->end());
  }
  return out;
}

// Returns the total size counted from the start of the message, not the bytes still to come. The
// fixed part is 4 header + 1 key method + 32 + 32 random + 2 options length = 71. Below that the
// length can't be read yet, so 71 is the answer; with a length field of 0x0010 it becomes 87. A
// caller collecting data has to ask again after reaching 71.
size_t serverControlMessageNeeds(std::span<const uint8_t> b) {
  if (b.size() < 71) return 71;
  return 71 + size_t{bytesx::GetUint16(&b[69])};
}

Result<ServerControlMessage> parseServerControlMessage(std::span<const uint8_t> b) {
  // The checks go from the front, each guarding the reads after it. A short message with a nonzero
  // header is thus reported as a bad header, not as a bad length.
  if (b.size() < 4) return ErrMissingHeader;
  if (b[0] != 0 || b[1] != 0 || b[2] != 0 || b[3] != 0) return ErrBadHeader;
  if (b.size() <= 70) {
    return Error::Carrying(
        ErrBadControlMessage.Text() + ": bad len from server:" + std::to_string(b.size()),
        {ErrBadControlMessage});
  }
  if (b[4] != 2) return ErrUnsupportedKeyMethod.WithDetail(std::to_string(b[4]));
  ServerControlMessage msg;
  // Bytes 5 to 36 are the first random and 37 to 68 the second. The options start at 69 with their
  // own two-byte length, which the decoder reads.
  std::copy(b.begin() + 5, b.begin() + 37, msg.R1.begin());
  std::copy(b.begin() + 37, b.begin() + 69, msg.R2.begin());
  auto opts = bytesx::DecodeOptionStringFromBytes(b.subspan(69));
  if (!opts.Ok()) {
    return Error::Carrying(ErrBadControlMessage.Text() + ":bad options string",
                           {ErrBadControlMessage});
  }
  msg.options = *opts;
  return msg;
}

// Splits on commas, then spaces: "PUSH_REPLY,ping 10" gives PUSH_REPLY with no arguments and ping
// with "10". A repeated name keeps only its last item, so options that may occur several times
// need their own pass over the bytes, as pushedDNSServers does.
RemoteOptions pushedOptionsAsMap(std::span<const uint8_t> b) {
  RemoteOptions m;
  if (b.empty()) return m;
  // The last byte is dropped as the terminating zero, so the message must be passed with it. The
  // empty check above keeps size() - 1 from wrapping around.
  std::string_view text(reinterpret_cast<const char*>(b.data()), b.size() - 1);
  for (const auto& item : Split(text, ',')) {
    auto words = Split(item, ' ');
    std::string name = words.front();
    words.erase(words.begin());
    m[name] = std::move(words);
  }
  return m;
}

// Produces text such as map[ping:[10]] for the log.
std::string FormatRemoteOptions(const RemoteOptions& m) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [name, args] : m) {
    if (!first) out += ' ';
    first = false;
    out += name + ":[";
    for (size_t i = 0; i < args.size(); ++i) {
      if (i) out += ' ';
      // A token is a credential: it stays out of the logs.
      out += name == "auth-token" ? "[redacted]" : args[i];
    }
    out += ']';
  }
  return out + "]";
}

std::string pushedAuthToken(const RemoteOptions& m) {
  auto it = m.find("auth-token");
  // An option with no argument or several is treated like an absent one, and the caller sees an
  // empty string in either case.
  if (it == m.end() || it->second.size() != 1) return "";
  return it->second[0];
}

model::TunnelInfo newTunnelInfoFromPushedOptions(const RemoteOptions& m) {
  model::TunnelInfo t;
  // Gives an empty string when the option or the argument is missing, so an incomplete push leaves
  // empty fields and doesn't fail here.
  auto arg = [&m](const std::string& name, size_t i) -> std::string {
    auto it = m.find(name);
    if (it == m.end() || it->second.size() <= i) return "";
    return it->second[i];
  };
  // A pushed route takes precedence over route-gateway, and its first argument is used. With
  // several routes pushed, the map holds only the last one, so that is the one read here.
  if (auto r = m.find("route"); r != m.end() && !r->second.empty()) {
    t.GW = r->second[0];
  } else {
    t.GW = arg("route-gateway", 0);
  }
  t.IP = arg("ifconfig", 0);
  t.NetMask = arg("ifconfig", 1);
  // "ifconfig-ipv6 ADDRESS/BITS GATEWAY"
  const std::string v6 = arg("ifconfig-ipv6", 0);
  // Cuts off the prefix length: "fd00::2/64" becomes "fd00::2". Without a slash, find returns npos
  // and substr keeps the whole text.
  t.IPv6 = v6.substr(0, v6.find('/'));
  if (auto p = m.find("peer-id"); p != m.end() && p->second.size() == 1) {
    const std::string& s = p->second[0];
    int v = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The whole argument must be a number: "12" is accepted, while "12a" stops the conversion
    // early and is refused. HasPeerID is a separate flag because 0 is a valid ID. A bad value is
    // reported on stderr and the tunnel goes on without one.
    if (ec == std::errc() && ptr == s.data() + s.size() && !s.empty()) {
      t.PeerID = v;
      t.HasPeerID = true;
    } else {
      std::fprintf(stderr, "Cannot parse peer-id: strconv.Atoi: parsing \"%s\": invalid syntax\n",
                   s.c_str());
    }
  }
  return t;
}

std::vector<std::string> pushedDNSServers(std::span<const uint8_t> b) {
  std::vector<std::string> out;
  if (b.empty()) return out;
  std::string_view text(reinterpret_cast<const char*>(b.data()), b.size() - 1);
  for (const auto& item : Split(text, ',')) {
    auto words = Split(item, ' ');
    if (words.size() != 3 || words[0] != "dhcp-option" || words[1] != "DNS") continue;
    // Only a plain dotted quad: the stack's resolver speaks IPv4 here.
    if (!isDottedQuad(words[2])) continue;
    // A linear search drops repeats while keeping the order in which the server listed its
    // resolvers.
    if (std::find(out.begin(), out.end(), words[2]) == out.end()) out.push_back(words[2]);
  }
  return out;
}

namespace {

// A pushed count of seconds ("ping 10"), when the reply has a usable one.
std::optional<int> pushedSeconds(const RemoteOptions& m, const std::string& name) {
  auto it = m.find(name);
  if (it == m.end() || it->second.size() != 1) return std::nullopt;
  const std::string& s = it->second[0];
  int v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Refuses trailing characters, overflow and negative numbers. Zero is returned as a value, so a
  // caller can tell "ping 0" from an option that is absent or unusable.
  if (ec != std::errc() || ptr != s.data() + s.size() || v < 0) return std::nullopt;
  return v;
}

}  // namespace

std::optional<RestartMessage> parseRestartMessage(std::span<const uint8_t> msg) {
  std::string_view text(reinterpret_cast<const char*>(msg.data()), msg.size());
  // Keeps the text before the first zero byte; without one, find gives npos and the whole message
  // stays.
  text = text.substr(0, text.find('\0'));
  constexpr std::string_view kRestart = "RESTART";
  if (text.substr(0, kRestart.size()) != kRestart) return std::nullopt;
  std::string_view rest = text.substr(kRestart.size());
  // Only a comma may follow the keyword, so "RESTART" and "RESTART,text" match while "RESTARTED"
  // doesn't.
  if (!rest.empty() && rest.front() != ',') return std::nullopt;
  RestartMessage r;
  // Flags in brackets: N asks the client to go on to its next server.
  if (rest.size() > 1 && rest[1] == '[') {
    const size_t close = rest.find(']');
    // For "RESTART,[N]" rest is ",[N]" and close is 3, so one character is taken from offset 2. A
    // closing bracket can't come before offset 2, because offsets 0 and 1 hold the comma and the
    // opening bracket, so close - 2 doesn't wrap. Without a closing bracket the flags run to the
    // end of the text.
    std::string_view flags = rest.substr(2, close == std::string_view::npos ? close : close - 2);
    r.nextServer = flags.find('N') != std::string_view::npos;
  }
  return r;
}

Result<model::TunnelInfo> parseServerPushReply(model::Logger& logger, std::span<const uint8_t> b) {
  // A prefix match, because the server may append a reason after the keyword.
  if (HasPrefix(b, "AUTH_FAILED")) return ErrBadAuth;
  if (HasPrefix(b, "PUSH_REPLY")) {
    auto m = pushedOptionsAsMap(b);
    logger.Infof("Server pushed options: %s", FormatRemoteOptions(m).c_str());
    auto info = newTunnelInfoFromPushedOptions(m);
    // The map keeps one "dhcp-option" item per name; the servers come from
    // every item of the reply.
    info.DNS = pushedDNSServers(b);
    info.Ping = pushedSeconds(m, "ping");
    info.PingRestart = pushedSeconds(m, "ping-restart");
    // Cipher and Compress are not filled in here; negotiateDataChannel sets them from the same
    // pushed options.
    return info;
  }
  return Error::Carrying(ErrBadServerReply.Text() + ":expected push reply", {ErrBadServerReply});
}

Error negotiateDataChannel(const config::OpenVPNOptions& o, const RemoteOptions& pushed,
                           model::TunnelInfo& info) {
  std::string cipher;
  if (auto it = pushed.find("cipher"); it != pushed.end() && it->second.size() == 1) {
    cipher = it->second[0];
  }
  // The name stays empty when the server pushed no cipher or a malformed one, and the
  // configuration then decides whether that is acceptable. Cipher is stored before compression is
  // examined, so after an error info may be partly updated and shouldn't be used.
  auto negotiated = o.NegotiatedCipher(cipher);
  if (!negotiated.Ok()) return negotiated.Err();
  info.Cipher = *negotiated;
  info.Compress = o.Compress;
  // The server's framing replaces ours; "compress" wins over "comp-lzo".
  for (const char* name : {"comp-lzo", "compress"}) {
    auto it = pushed.find(name);
    if (it == pushed.end()) continue;
    auto c = config::CompressionOf(name, it->second);
    if (!c.Ok()) {
      std::string line = name;
      for (const auto& a : it->second) line += " " + a;
      return config::ErrNegotiation.WithDetail("the server pushed an unknown compression: " + line);
    }
    info.Compress = *c;
  }
  return {};
}

}  // namespace engine::tlssession
