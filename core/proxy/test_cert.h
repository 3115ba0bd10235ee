// Certificates for TLS tests, made in the process (no openssl program, so
// the tests run the same on Windows), and a root put into the system's
// trust for the scope of a test.
#pragma once

#include <string>
#include <vector>

namespace core::proxy {

struct TestCert {
  std::string certPem;
  std::string keyPem;
};

// A self-signed certificate that is its own root (CA), for `names`: DNS
// names or IP addresses. Valid from an hour ago for a day; P-256 key.
TestCert selfSignedCert(const std::string& commonName, const std::vector<std::string>& names);

// The certificate is trusted by the system while this lives: on Windows it
// sits in the machine's "ROOT" store, elsewhere SSL_CERT_FILE names it.
class TrustedInSystemStore {
 public:
  explicit TrustedInSystemStore(const std::string& certPem);
  ~TrustedInSystemStore();
  TrustedInSystemStore(const TrustedInSystemStore&) = delete;
  TrustedInSystemStore& operator=(const TrustedInSystemStore&) = delete;
  // Empty when the certificate is trusted; else why not.
  const std::string& error() const { return error_; }

 private:
  std::string error_;
  std::string saved_;  // Windows: the certificate's DER; elsewhere: SSL_CERT_FILE before
  bool hadOld_ = false;
  std::string file_;
};

}  // namespace core::proxy
