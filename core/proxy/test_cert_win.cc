/*
 * Puts a test's root certificate into the machine's ROOT store and takes it out again when the
 * object ends. The constructor turns the PEM text into DER with OpenSSL, keeps it in saved_ and
 * hands it to the Windows certificate store. The destructor uses the same bytes to find the entry,
 * and does nothing when error_ shows that the adding failed.
 */
#include <windows.h>
#include <wincrypt.h>

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "core/proxy/test_cert.h"

namespace core::proxy {
namespace {

HCERTSTORE machineRoots() {
  return CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"ROOT");
}

}  // namespace

// The machine's store rather than the user's: adding to the user's "ROOT"
// asks the user in a dialog; the machine's needs an administrator instead.
TrustedInSystemStore::TrustedInSystemStore(const std::string& certPem) {
  BIO* bio = BIO_new_mem_buf(certPem.data(), static_cast<int>(certPem.size()));
  X509* x = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(bio);
  // With a null pointer i2d_X509 allocates the buffer itself, which is why it is released with
  // OPENSSL_free.
  unsigned char* der = nullptr;
  const int n = x ? i2d_X509(x, &der) : -1;
  X509_free(x);
  if (n <= 0) {
    error_ = "unreadable certificate";
    return;
  }
  saved_.assign(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  HCERTSTORE store = machineRoots();
  if (store == nullptr) {
    error_ = "cannot open the machine's ROOT store (error " + std::to_string(GetLastError()) + ")";
    return;
  }
  if (!CertAddEncodedCertificateToStore(
          store, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(saved_.data()),
          static_cast<DWORD>(saved_.size()), CERT_STORE_ADD_REPLACE_EXISTING, nullptr)) {
    error_ = "cannot add to the machine's ROOT store (error " + std::to_string(GetLastError()) +
             "; administrators only)";
  }
  CertCloseStore(store, 0);
}

TrustedInSystemStore::~TrustedInSystemStore() {
  // saved_ is filled before the store is opened, so error_ is what tells whether the certificate
  // was added.
  if (!error_.empty() || saved_.empty()) return;
  HCERTSTORE store = machineRoots();
  if (store == nullptr) return;
  // The search compares with a certificate context, not with raw bytes, so one is made from the
  // DER first.
  PCCERT_CONTEXT wanted =
      CertCreateCertificateContext(X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(saved_.data()),
                                   static_cast<DWORD>(saved_.size()));
  if (wanted != nullptr) {
    PCCERT_CONTEXT found = CertFindCertificateInStore(store, X509_ASN_ENCODING, 0,
                                                      CERT_FIND_EXISTING, wanted, nullptr);
    if (found != nullptr) CertDeleteCertificateFromStore(found);  // frees `found`
    CertFreeCertificateContext(wanted);
  }
  CertCloseStore(store, 0);
}

}  // namespace core::proxy
