/*
 * Trusts a certificate by writing it to a temporary file and pointing SSL_CERT_FILE there, then
 * restores the environment and removes the file on destruction.
 */
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "core/proxy/test_cert.h"

namespace core::proxy {

TrustedInSystemStore::TrustedInSystemStore(const std::string& certPem) {
  if (const char* old = std::getenv("SSL_CERT_FILE")) {
    hadOld_ = true;
    saved_ = old;
  }
  file_ = (std::filesystem::temp_directory_path() /
           ("velmora-root-" + std::to_string(std::random_device{}()) + ".pem"))
              .string();
  // The unnamed stream closes at the end of this statement, so the text is flushed before the
  // variable names the file.
  std::ofstream(file_, std::ios::binary) << certPem;
  if (::setenv("SSL_CERT_FILE", file_.c_str(), 1) != 0) error_ = "setenv SSL_CERT_FILE failed";
}

TrustedInSystemStore::~TrustedInSystemStore() {
  if (hadOld_) {
    ::setenv("SSL_CERT_FILE", saved_.c_str(), 1);
  } else {
    ::unsetenv("SSL_CERT_FILE");
  }
  std::error_code ec;
  std::filesystem::remove(file_, ec);
}

}  // namespace core::proxy
