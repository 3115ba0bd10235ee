// The recorded ClientHello our TLS client reproduces, and the parser that
// turns a ClientHello record into its elements (used both to derive the TLS
// settings from the template and to check what goes on the wire).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/runtimex/error.h"

namespace engine::tlssession {

// Hex of the whole recorded TLS record: header 16 03 01 01 14 and a
// 276-byte ClientHello. Random, session ID and key share are per connection.
extern const std::string_view kClientHelloTemplateHex;

struct TLSExtension {
  uint16_t type = 0;
  std::vector<uint8_t> data;
};

// A ClientHello, element by element.
struct ClientHelloFields {
  uint8_t recordType = 0;      // 0x16
  uint16_t recordVersion = 0;  // 0x0301
  uint16_t recordLength = 0;
  uint8_t handshakeType = 0;  // 1
  uint32_t handshakeLength = 0;
  uint16_t legacyVersion = 0;      // 0x0303
  std::vector<uint8_t> random;     // 32
  std::vector<uint8_t> sessionID;  // 32
  std::vector<uint16_t> cipherSuites;
  std::vector<uint8_t> compressionMethods;
  std::vector<TLSExtension> extensions;

  const TLSExtension* Extension(uint16_t type) const;
  // Parsed contents of the extensions our settings come from.
  std::vector<uint8_t> ECPointFormats() const;
  std::vector<uint16_t> SupportedGroups() const;
  std::vector<uint16_t> SignatureAlgorithms() const;
  std::vector<uint16_t> SupportedVersions() const;
  std::vector<uint8_t> PSKKeyExchangeModes() const;
  // Groups of the key shares, in order.
  std::vector<uint16_t> KeyShareGroups() const;
};

// Parses one TLS record holding exactly one ClientHello. Malformed input is
// an error, never a crash.
Result<ClientHelloFields> ParseClientHelloRecord(std::span<const uint8_t> record);

// Hex text to bytes.
Result<std::vector<uint8_t>> DecodeHex(std::string_view hex);

// The OpenSSL settings that reproduce a ClientHello.
struct OpenSSLSettings {
  std::string tls13Suites;   // SSL_CTX_set_ciphersuites
  std::string tls12Ciphers;  // SSL_CTX_set_cipher_list (without the SCSV)
  std::string groups;        // SSL_CTX_set1_groups_list
  std::string sigalgs;       // SSL_CTX_set1_sigalgs_list
  int minVersion = 0;        // lowest of supported_versions
  int maxVersion = 0;        // highest
};

// Fails when the ClientHello holds an element OpenSSL cannot reproduce.
Result<OpenSSLSettings> DeriveOpenSSLSettings(const ClientHelloFields& hello);

}  // namespace engine::tlssession
