// The messages carried inside the TLS session: the key-method-2 exchange,
// the push request and the push reply.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/config/config.h"
#include "core/engine/model/logger.h"
#include "core/engine/model/tunnelinfo.h"
#include "core/engine/runtimex/error.h"

namespace engine::tlssession {

extern const Error ErrMissingHeader;         // "missing four-byte all-zero header"
extern const Error ErrBadHeader;             // "expected four-byte all-zero header"
extern const Error ErrBadControlMessage;     // "cannot parse control message"
extern const Error ErrUnsupportedKeyMethod;  // "unsupported key method"
extern const Error ErrBadAuth;               // "server says: bad auth"
extern const Error ErrBadServerReply;        // "bad server reply"

// The peer information we announce: version and IV_PROTO 2 (P_DATA_V2).
inline constexpr std::string_view kPeerInfo = "IV_VER=2.5.5\nIV_PROTO=2\n";

// kPeerInfo, then the ciphers offered for negotiation (IV_CIPHERS, with
// IV_NCP=2 when both AES-GCM ciphers are among them) and the compression
// framings we take from the server (all but "allow-compression no" or a
// stub framing announce LZO and LZ4 too, which we only ever decompress).
std::string PeerInfo(const config::OpenVPNOptions& o);

// "PUSH_REQUEST" and its terminating zero.
std::vector<uint8_t> PushRequest();

// The client's key-method-2 message. keyMaterial is the local key source's
// PreMaster, R1, R2 (112 bytes). Fails when a string cannot be encoded.
Result<std::vector<uint8_t>> encodeClientControlMessageAsBytes(
    std::span<const uint8_t> keyMaterial, std::string_view optionsString, std::string_view username,
    std::string_view password, std::string_view peerInfo = kPeerInfo);

struct ServerControlMessage {
  std::array<uint8_t, 32> R1{};
  std::array<uint8_t, 32> R2{};
  std::string options;
};

Result<ServerControlMessage> parseServerControlMessage(std::span<const uint8_t> b);

// How many bytes the server's key-method-2 message needs before it can be
// parsed, judging from what arrived so far (0 when the prefix cannot tell).
size_t serverControlMessageNeeds(std::span<const uint8_t> b);

using RemoteOptions = std::map<std::string, std::vector<std::string>>;

RemoteOptions pushedOptionsAsMap(std::span<const uint8_t> b);
// map[name:[arg ...] ...], names sorted; an auth token's value is not shown.
std::string FormatRemoteOptions(const RemoteOptions& m);
// The "auth-token" the server pushed, which stands in for the password in
// later authentications; empty when there is none.
std::string pushedAuthToken(const RemoteOptions& m);
model::TunnelInfo newTunnelInfoFromPushedOptions(const RemoteOptions& m);
// The addresses of every "dhcp-option DNS <IPv4>" item of a push reply, in
// pushed order without repeats; other dhcp-options and other address forms
// are skipped.
std::vector<std::string> pushedDNSServers(std::span<const uint8_t> b);
// The server's exit notification on the control channel, which it sends
// with explicit-exit-notify when it stops or restarts: "RESTART", or
// "RESTART,[N]" when the client should go on to its next server. Any
// other message (up to its terminating zero) is not one.
struct RestartMessage {
  bool nextServer = false;
};
std::optional<RestartMessage> parseRestartMessage(std::span<const uint8_t> msg);

// Also takes the pushed "ping" and "ping-restart" seconds.
Result<model::TunnelInfo> parseServerPushReply(model::Logger& logger, std::span<const uint8_t> b);
// Settles the data channel's cipher and compression framing from what the
// server pushed ("cipher", "compress", "comp-lzo") and the options, into
// info.Cipher and info.Compress; config::ErrNegotiation when they cannot
// be used.
Error negotiateDataChannel(const config::OpenVPNOptions& o, const RemoteOptions& pushed,
                           model::TunnelInfo& info);

}  // namespace engine::tlssession
