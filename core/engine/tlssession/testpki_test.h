// Certificates made on the fly for tests (P-256 keys, PEM out).
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>
#include <vector>

namespace engine::tlssession::testpki {

struct Cert {
  std::shared_ptr<X509> x509;
  std::shared_ptr<EVP_PKEY> key;
  std::string certPEM;
  std::string keyPEM;
  std::vector<uint8_t> der;
};

inline std::string ToPEM(X509* c) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, c);
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  std::string s(p, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}

inline std::string KeyPEM(EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  std::string s(p, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}

inline void AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Issues a certificate; issuer null makes it self-signed. notAfterDays may be
// negative for an expired certificate.
inline Cert Make(const std::string& cn, const Cert* issuer, bool isCA, long notAfterDays = 365,
                 const char* eku = nullptr) {
  static long serial = 1;
  Cert out;
  out.key.reset(EVP_EC_gen("P-256"), EVP_PKEY_free);
  X509* c = X509_new();
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), serial++);
  X509_gmtime_adj(X509_getm_notBefore(c), -3600L * 24 * 2);
  X509_gmtime_adj(X509_getm_notAfter(c), 3600L * 24 * notAfterDays);
  X509_set_pubkey(c, out.key.get());
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509* iss = issuer ? issuer->x509.get() : c;
  X509_set_issuer_name(c, X509_get_subject_name(iss));
  AddExt(c, iss, NID_basic_constraints, isCA ? "critical,CA:TRUE" : "CA:FALSE");
  if (isCA) AddExt(c, iss, NID_key_usage, "critical,keyCertSign,cRLSign");
  if (eku) AddExt(c, iss, NID_ext_key_usage, eku);
  X509_sign(c, issuer ? issuer->key.get() : out.key.get(), EVP_sha256());
  out.x509.reset(c, X509_free);
  out.certPEM = ToPEM(c);
  out.keyPEM = KeyPEM(out.key.get());
  unsigned char* der = nullptr;
  int n = i2d_X509(c, &der);
  out.der.assign(der, der + n);
  OPENSSL_free(der);
  return out;
}

inline std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

}  // namespace engine::tlssession::testpki
