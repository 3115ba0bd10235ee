// The OpenVPN configuration file reader and the per-session configuration
// (options, logger, handshake tracer) that every layer reads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/model/logger.h"
#include "core/engine/model/tracer.h"
#include "core/engine/runtimex/error.h"

namespace engine::config {

extern const Error ErrBadConfig;        // "openvpn: bad config"
extern const Error ErrMissingAuthInfo;  // "missing auth info"
// "data channel negotiation failed": the server pushed a cipher we did not
// offer or a compression we do not know, or negotiated no cipher and
// nothing names one to fall back to.
extern const Error ErrNegotiation;

// The protocol text: "udp" or "tcp".
using Proto = std::string;
inline const Proto kProtoTCP = "tcp";
inline const Proto kProtoUDP = "udp";
// The address family a "proto" form limits the server's address to: ""
// (either: "udp", "tcp"), "4" ("udp4", "tcp4") or "6" ("udp6", "tcp6").
using Family = std::string;

// The compression framing ("Compress"), from "compress" and "comp-lzo" lines
// or pushed by the server. Only the framing is ours to choose: nothing we
// send is ever compressed (compressing before encrypting leaks plaintext),
// while what the server compresses is decompressed.
inline const char* const kCompressEmpty = "empty";     // no directive: no framing
inline const char* const kCompressStub = "stub";       // "compress", "compress stub"
inline const char* const kCompressLZONo = "lzo-no";    // "comp-lzo no"
inline const char* const kCompressLZO = "lzo";         // "comp-lzo [yes|adaptive]", "compress lzo"
inline const char* const kCompressLZ4 = "lz4";         // "compress lz4"
inline const char* const kCompressStubV2 = "stub-v2";  // "compress stub-v2"
inline const char* const kCompressLZ4V2 = "lz4-v2";    // "compress lz4-v2"

// The data-channel ciphers offered when neither "data-ciphers" nor "cipher"
// is given.
inline constexpr std::string_view kDefaultDataCiphers = "AES-256-GCM:AES-128-GCM:CHACHA20-POLY1305";
// The port of a "remote" line that names none, unless "port" or "rport" do.
inline constexpr std::string_view kDefaultPort = "1194";

// One "remote" line: host (name or address), port, and the protocol of its
// third field ("" when the line has none: the "proto" option holds, family
// included).
struct RemoteEntry {
  std::string Host;
  std::string Port;
  config::Proto Proto;
  config::Family Family;
};

struct OpenVPNOptions {
  // The last "remote" line (every line is in Remotes).
  std::string Remote;
  std::string Port;
  config::Proto Proto;
  config::Family Family;
  std::string Username;
  std::string Password;
  std::string CAPath;
  std::string CertPath;
  std::string KeyPath;
  std::vector<uint8_t> CA;
  std::vector<uint8_t> Cert;
  std::vector<uint8_t> Key;
  std::string Cipher;
  std::string Auth;
  std::string TLSMaxVer;
  std::string Compress;
  std::string ProxyOBFS4;
  // "reneg-sec": seconds after which the client renegotiates the data-channel
  // keys by itself; 0 leaves renegotiation to the server.
  int RenegSec = 0;
  // "tran-window": seconds the previous data-channel key still decrypts
  // after a renegotiation.
  int TranWindow = 3600;
  // "ping": seconds without sending after which we send a keepalive ping;
  // "ping-restart": seconds without a packet from the server after which
  // the session is given up. 0 is off; "keepalive" sets both, and what the
  // server pushes wins.
  int Ping = 0;
  int PingRestart = 0;
  // The static keys of "tls-auth" and "tls-crypt" (files or inline blocks):
  // 256 bytes each, empty when not configured.
  std::vector<uint8_t> TLSAuthKey;
  std::vector<uint8_t> TLSCryptKey;
  // "key-direction", or the direction argument of "tls-auth": 0, 1, or -1
  // for none.
  int KeyDirection = -1;
  // Every "remote" line in file order, tried in that order ("remote-random":
  // in a random order, drawn anew for every session).
  std::vector<RemoteEntry> Remotes;
  bool RemoteRandom = false;
  // "server-poll-timeout": seconds a remote has to answer before the next
  // one is tried (only while others are left).
  int ServerPollTimeout = 10;
  // "remote-cert-tls": "server" or empty.
  std::string RemoteCertTLS;
  // "verify-x509-name NAME [TYPE]": TYPE "subject" (default), "name" or
  // "name-prefix".
  std::string VerifyX509Name;
  std::string VerifyX509Type;
  // "ns-cert-type": "server" or empty.
  std::string NSCertType;
  // "data-ciphers" (or its older name "ncp-ciphers"): the ciphers the data
  // channel can use, in the file's order; empty when not given.
  std::vector<std::string> DataCiphers;
  // "data-ciphers-fallback": the cipher of a server that negotiates none.
  std::string DataCiphersFallback;
  // "allow-compression": "yes", "no", "asym" or empty.
  std::string AllowCompression;

  // A CA, a certificate and its key (each from a file or inline), or user
  // name and password.
  bool HasAuthInfo() const;
  // The options text of the client's key-method-2 message.
  std::string ServerOptionsString() const;
  // The ciphers announced to the server for negotiation: "data-ciphers",
  // else none when "cipher" names the cipher (nothing is negotiated, as
  // before negotiation existed), else kDefaultDataCiphers.
  std::vector<std::string> OfferedCiphers() const;
  // The data-channel cipher once the push reply is known (`pushed` is its
  // "cipher", empty when it has none): the pushed one, which must be
  // offered (or usable when nothing was offered); else "cipher"; else
  // "data-ciphers-fallback". ErrNegotiation otherwise.
  Result<std::string> NegotiatedCipher(std::string_view pushed) const;
};

// True for the canonical names of the ciphers the data channel can use.
bool IsDataCipher(std::string_view name);

// The "Compress" value of a "compress" or "comp-lzo" line, read from a file
// or pushed; ErrBadConfig for arguments neither knows.
Result<std::string> CompressionOf(std::string_view directive, const std::vector<std::string>& args);

struct Remote {
  std::string IPAddr;    // as written
  std::string Endpoint;  // "host:port" or "[v6]:port"
  config::Proto Protocol;
  config::Family Family;
  // What a dialer is asked for: "udp", "udp4", "udp6", "tcp", ...
  std::string Network() const { return Protocol + Family; }
};

// Receives "warn: unsupported key in line N\n" lines; the default writes
// to standard error.
using WarningSink = std::function<void(std::string_view line)>;

// The 256 bytes of an "OpenVPN Static key V1" block (hex lines between its
// BEGIN and END lines; '#' comment lines and blanks are skipped).
Result<std::vector<uint8_t>> ParseStaticKey(std::string_view text);

// Reads and checks a configuration file. The first error ends reading.
Result<OpenVPNOptions> ReadConfigFile(const std::filesystem::path& path,
                                      const WarningSink& warn = nullptr);

class Config;
// Applied in order by NewConfig; an error makes the configuration unusable.
using Option = std::function<Error(Config&)>;

class Config {
 public:
  model::Logger& Logger() const { return *logger_; }
  std::shared_ptr<model::Logger> LoggerPtr() const { return logger_; }
  model::HandshakeTracer& Tracer() const { return *tracer_; }
  std::shared_ptr<model::HandshakeTracer> TracerPtr() const { return tracer_; }
  const config::OpenVPNOptions& OpenVPNOptions() const { return options_; }
  config::Remote Remote() const;
  // The remotes to try, in order: every "remote" line (shuffled with
  // "remote-random"), each with its own protocol; the single Remote() when
  // the options name none in a list.
  std::vector<config::Remote> Remotes() const;

 private:
  friend Result<Config> NewConfig(std::vector<Option> options);
  friend Option WithConfigFile(std::filesystem::path path);
  friend Option WithLogger(std::shared_ptr<model::Logger> logger);
  friend Option WithHandshakeTracer(std::shared_ptr<model::HandshakeTracer> tracer);
  friend Option WithOpenVPNOptions(config::OpenVPNOptions options);
  Config();

  config::OpenVPNOptions options_;
  std::shared_ptr<model::Logger> logger_;
  std::shared_ptr<model::HandshakeTracer> tracer_;
};

// Empty options, the default logger and DummyTracer, then each option.
Result<Config> NewConfig(std::vector<Option> options = {});

// Reads the file; fails with "cannot parse config file: <cause>" or
// "missing auth info".
Option WithConfigFile(std::filesystem::path path);
Option WithLogger(std::shared_ptr<model::Logger> logger);
Option WithHandshakeTracer(std::shared_ptr<model::HandshakeTracer> tracer);
// Options built in code (tests, tools) instead of read from a file.
Option WithOpenVPNOptions(config::OpenVPNOptions options);

// The logger used when none is given: the process's StderrLogger.
std::shared_ptr<model::Logger> NewDefaultLogger();

}  // namespace engine::config
