#include "core/proxy/system_roots.h"

#include <windows.h>
#include <wincrypt.h>

#include <openssl/err.h>
#include <openssl/x509.h>

#include <string_view>
#include <vector>

namespace core::proxy {
namespace {

// A root that Windows restricts to other purposes (code signing, e-mail)
// does not vouch for web servers here either.
bool trustedForServers(PCCERT_CONTEXT cert) {
  DWORD size = 0;
  if (!CertGetEnhancedKeyUsage(cert, 0, nullptr, &size)) {
    return GetLastError() == static_cast<DWORD>(CRYPT_E_NOT_FOUND);  // no restriction
  }
  std::vector<BYTE> buf(size);
  auto* usage = reinterpret_cast<PCERT_ENHKEY_USAGE>(buf.data());
  if (!CertGetEnhancedKeyUsage(cert, 0, usage, &size)) return false;
  if (usage->cUsageIdentifier == 0) {
    // Valid for every purpose, or (any other error) for none.
    return GetLastError() == static_cast<DWORD>(CRYPT_E_NOT_FOUND);
  }
  for (DWORD i = 0; i < usage->cUsageIdentifier; ++i) {
    if (std::string_view(usage->rgpszUsageIdentifier[i]) == szOID_PKIX_KP_SERVER_AUTH) return true;
  }
  return false;
}

void addStore(X509_STORE* store, DWORD location) {
  HCERTSTORE certs =
      CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, location | CERT_STORE_READONLY_FLAG, L"ROOT");
  if (certs == nullptr) return;
  PCCERT_CONTEXT cert = nullptr;
  while ((cert = CertEnumCertificatesInStore(certs, cert)) != nullptr) {
    if (cert->dwCertEncodingType != X509_ASN_ENCODING || !trustedForServers(cert)) continue;
    if (CertVerifyTimeValidity(nullptr, cert->pCertInfo) != 0)
      continue;  // expired or not yet valid
    const unsigned char* der = cert->pbCertEncoded;
    X509* x = d2i_X509(nullptr, &der, static_cast<long>(cert->cbCertEncoded));
    if (x == nullptr) continue;
    X509_STORE_add_cert(store, x);  // a root in both stores: the second add fails harmlessly
    X509_free(x);
  }
  ERR_clear_error();
  CertCloseStore(certs, 0);
}

}  // namespace

void loadSystemRoots(X509_STORE* store) {
  X509_STORE_set_default_paths(store);
  ERR_clear_error();
  addStore(store, CERT_SYSTEM_STORE_CURRENT_USER);
  addStore(store, CERT_SYSTEM_STORE_LOCAL_MACHINE);
}

}  // namespace core::proxy
