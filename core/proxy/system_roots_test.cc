/*
 * Checks loadSystemRoots against the real system store: a fresh self-signed certificate must fail
 * verification, then pass once TrustedInSystemStore has added it. Each check builds a new
 * X509_STORE, so the second sees the change.
 */
#include "core/proxy/system_roots.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <random>

#include "core/proxy/test_cert.h"

namespace core::proxy {
namespace {

// Whether the system's roots, loaded afresh, vouch for `certPem`.
bool systemVerifies(const std::string& certPem) {
  BIO* bio = BIO_new_mem_buf(certPem.data(), static_cast<int>(certPem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  X509_STORE* store = X509_STORE_new();
  loadSystemRoots(store);
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  // Unparsable PEM leaves cert null and counts as not verified. With no intermediates passed, a
  // self-signed certificate passes only if the loaded roots contain it.
  bool ok =
      cert && X509_STORE_CTX_init(ctx, store, cert, nullptr) == 1 && X509_verify_cert(ctx) == 1;
  X509_STORE_CTX_free(ctx);
  X509_STORE_free(store);
  X509_free(cert);
  return ok;
}

TEST(SystemRoots, ARootInTheSystemsTrustVerifiesItsServers) {
  // The random number gives each run its own subject name, distinct from roots left by earlier
  // runs.
  const TestCert root = selfSignedCert(
      "velmora test root " + std::to_string(std::random_device{}()), {"localhost", "127.0.0.1"});
  ASSERT_FALSE(root.certPem.empty());
  EXPECT_FALSE(systemVerifies(root.certPem)) << "trusted before it was added";
  {
    TrustedInSystemStore trusted(root.certPem);
    if (!trusted.error().empty()) {
      // Where the root cannot be added, the test skips, but fails if CI is set, even to an empty
      // value.
      if (std::getenv("CI")) FAIL() << trusted.error();
      GTEST_SKIP() << trusted.error();
    }
    EXPECT_TRUE(systemVerifies(root.certPem));
  }
}

}  // namespace
}  // namespace core::proxy
