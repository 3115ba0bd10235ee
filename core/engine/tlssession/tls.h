// The TLS client of the control channel: OpenSSL over memory BIOs, fed by
// an in-memory connection (TlsBio) that talks to the control channel's byte
// queues. Nothing of OpenSSL leaks out of this layer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "core/engine/model/dialer.h"
#include "core/engine/model/logger.h"
#include "core/engine/runtimex/chan.h"
#include "core/engine/runtimex/error.h"

namespace engine::tlssession {

extern const Error ErrBadCA;                  // "bad ca conf"
extern const Error ErrBadKeypair;             // "bad keypair conf"
extern const Error ErrCannotVerifyCertChain;  // "cannot verify chain"
extern const Error ErrBadHandshake;           // "handshake failure"
extern const Error ErrCannotParrot;           // "cannot parrot"
// "server certificate refused": it chains to the CA but fails the
// configuration's remote-cert-tls or verify-x509-name check.
extern const Error ErrCertRefused;

using ByteQueue = runtimex::Chan<std::vector<uint8_t>>;

// The connection the TLS client runs on. Write copies what it passes on,
// since the control channel keeps the bytes until they are acknowledged.
class TlsBio {
 public:
  TlsBio(std::shared_ptr<ByteQueue> directionDown, std::shared_ptr<ByteQueue> directionUp,
         model::Logger& logger);

  // Bytes already received or the next sequence from directionUp.
  // ErrNetClosed after Close, ErrNetTimeout after the read deadline.
  Result<size_t> Read(std::span<uint8_t> p);
  Result<size_t> Write(std::span<const uint8_t> p);
  // Closes once; wakes a blocked Read or Write. Always succeeds.
  Error Close();
  model::Addr LocalAddr() const { return model::Addr("tlsBioAddr", "tlsBioAddr"); }
  model::Addr RemoteAddr() const { return model::Addr("tlsBioAddr", "tlsBioAddr"); }
  void SetReadDeadline(model::Deadline t);

 private:
  std::shared_ptr<ByteQueue> directionDown_;
  std::shared_ptr<ByteQueue> directionUp_;
  runtimex::Signal hangup_;
  model::Logger& logger_;
  std::vector<uint8_t> readBuffer_;
  std::mutex mu_;
  model::Deadline readDeadline_;
};

struct CertConfigImpl;

// What the configuration asks of the server's certificate beyond its chain.
struct CertPolicy {
  // "remote-cert-tls server": the extended key usage must name TLS servers
  // (and a key usage, when present, must allow signing or key exchange).
  bool serverEKU = false;
  // "verify-x509-name": empty for none.
  std::string name;
  // "subject" (the whole subject, "C=KG, ST=NA, CN=Server-1"), "name" (the
  // common name) or "name-prefix" (the start of the common name).
  std::string nameType = "subject";
  // "ns-cert-type server": the Netscape certificate type must name SSL
  // servers, or, without that extension, the extended key usage TLS servers.
  bool nsServer = false;
};

// The client's own certificate (optional) and the trusted CA pool.
class CertConfig {
 public:
  CertConfig();
  ~CertConfig();
  CertConfig(const CertConfig&) = delete;
  CertConfig& operator=(const CertConfig&) = delete;
  bool HasClientCert() const;
  CertConfigImpl& impl() { return *impl_; }
  const CertConfigImpl& impl() const { return *impl_; }
  CertPolicy policy;

 private:
  std::unique_ptr<CertConfigImpl> impl_;
};

// Where the certificates come from: each of CA, certificate and key from
// its path when one is set, else from its inline bytes.
struct CertSource {
  std::string CAPath, CertPath, KeyPath;
  std::vector<uint8_t> CA, Cert, Key;
  CertPolicy policy;
};

Result<std::shared_ptr<CertConfig>> newCertConfigFromOptions(const CertSource& src);

// Verifies the server's chain (DER, leaf first) against the configured CA
// (any certificate of it may be the anchor, an intermediate too): no
// host-name check, any extended key usage, unless the policy asks for them
// (ErrCertRefused).
Error customVerify(const CertConfig& cfg, const std::vector<std::vector<uint8_t>>& rawCerts);

struct VerifyOptions {
  // Seconds since the epoch to verify at; 0 means now.
  int64_t atTime = 0;
};

struct TlsConfigImpl;

// The TLS client configuration made by initTLS.
class TlsConfig {
 public:
  explicit TlsConfig(std::shared_ptr<CertConfig> certs);
  ~TlsConfig();
  TlsConfig(const TlsConfig&) = delete;
  TlsConfig& operator=(const TlsConfig&) = delete;
  TlsConfigImpl& impl() { return *impl_; }
  const std::shared_ptr<CertConfig>& certs() const { return certs_; }

 private:
  std::shared_ptr<CertConfig> certs_;
  std::unique_ptr<TlsConfigImpl> impl_;
};

// The TLS client connection the layer uses.
class Handshaker {
 public:
  virtual ~Handshaker() = default;
  virtual Error Close() = 0;
  virtual Error Handshake() = 0;
  virtual Result<size_t> Read(std::span<uint8_t> p) = 0;
  virtual Result<size_t> Write(std::span<const uint8_t> p) = 0;
  virtual model::Addr LocalAddr() const = 0;
  virtual model::Addr RemoteAddr() const = 0;
  // Bounds a single Read (the bytes still come later).
  virtual void SetReadDeadline(model::Deadline t) = 0;
  // The negotiated protocol version, e.g. 0x0304; 0 before the handshake.
  virtual int Version() const = 0;
};

// Replaceable steps of the layer.
extern std::function<Result<std::shared_ptr<TlsConfig>>(std::shared_ptr<CertConfig>)> initTLS;
extern std::function<Result<std::unique_ptr<Handshaker>>(TlsBio& conn, TlsConfig& cfg)>
    tlsHandshake;
extern std::function<Result<std::unique_ptr<Handshaker>>(TlsBio& conn, TlsConfig& cfg)>
    parrotTLSFactory;
extern std::function<VerifyOptions()> certVerifyOptionsNoCommonNameCheck;

}  // namespace engine::tlssession
