// Certificates made on the fly for tests (P-256 keys, PEM out).
#pragma once

#include <atomic>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/engine/runtimex/chan.h"
#include "core/engine/tlssession/tls.h"

namespace engine::tlssession::testpki {

// Holds one certificate as an OpenSSL object, as PEM and as DER, with its private key. Copies
// share the two OpenSSL objects by reference count.
struct Cert {
  std::shared_ptr<X509> x509;
  std::shared_ptr<EVP_PKEY> key;
  std::string certPEM;
  std::string keyPEM;
  std::vector<uint8_t> der;
};

// The pointer from BIO_get_mem_data leads into the BIO's own memory, which has no terminating
// zero. The text is therefore copied by length, and before the BIO is freed.
inline std::string ToPEM(X509* c) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, c);
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  std::string s(p, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}

// No cipher and no passphrase are given, so the key is written unencrypted.
inline std::string KeyPEM(EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  std::string s(p, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}

// X509_add_ext stores a copy, so the extension made here is still ours to free. The context gives
// OpenSSL the issuer and subject for values that depend on them.
inline void AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Issues a certificate; issuer null makes it self-signed. notAfterDays may be
// negative for an expired certificate. `nsCertType` is the legacy Netscape
// certificate type ("server", "client").
inline Cert Make(const std::string& cn, const Cert* issuer, bool isCA, long notAfterDays = 365,
                 const char* eku = nullptr, const char* nsCertType = nullptr) {
  // Counts up over the calls, so certificates of one issuer get different serial numbers.
  static long serial = 1;
  Cert out;
  out.key.reset(EVP_EC_gen("P-256"), EVP_PKEY_free);
  X509* c = X509_new();
  // The stored number is one less than the version: 2 means X.509 v3, which extensions require.
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), serial++);
  // Validity starts two days back, so notAfterDays = -1 gives a certificate that ended yesterday
  // yet still has its start before its end.
  X509_gmtime_adj(X509_getm_notBefore(c), -3600L * 24 * 2);
  X509_gmtime_adj(X509_getm_notAfter(c), 3600L * 24 * notAfterDays);
  X509_set_pubkey(c, out.key.get());
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // A self-signed certificate is its own issuer, so its subject must be filled in before it is
  // copied as the issuer name here.
  X509* iss = issuer ? issuer->x509.get() : c;
  X509_set_issuer_name(c, X509_get_subject_name(iss));
  AddExt(c, iss, NID_basic_constraints, isCA ? "critical,CA:TRUE" : "CA:FALSE");
  if (isCA) AddExt(c, iss, NID_key_usage, "critical,keyCertSign,cRLSign");
  if (eku) AddExt(c, iss, NID_ext_key_usage, eku);
  if (nsCertType) AddExt(c, iss, NID_netscape_cert_type, nsCertType);
  // The signature covers the names, the key and the extensions, so signing has to come after them.
  X509_sign(c, issuer ? issuer->key.get() : out.key.get(), EVP_sha256());
  out.x509.reset(c, X509_free);
  out.certPEM = ToPEM(c);
  out.keyPEM = KeyPEM(out.key.get());
  unsigned char* der = nullptr;
  // Given a null pointer, i2d_X509 allocates the buffer itself, and the caller frees it with
  // OPENSSL_free.
  int n = i2d_X509(c, &der);
  out.der.assign(der, der + n);
  OPENSSL_free(der);
  return out;
}

inline std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

// A TLS server on the far side of the client's queues.
class LoopbackServer {
 public:
  // Gets every piece of application data with a way to answer; echoes by default.
  using Handler = std::function<void(std::vector<uint8_t> data,
                                     const std::function<void(std::vector<uint8_t>)>& reply)>;

  // The low security level and the TLS 1.0 minimum let maxVersion alone decide how old a version
  // the server settles on. The thread starts last because Run uses the context at once.
  LoopbackServer(const Cert& cert, int maxVersion, Handler handler = nullptr)
      : down_(std::make_shared<ByteQueue>(16)),
        up_(std::make_shared<ByteQueue>(16)),
        handler_(std::move(handler)) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx_, cert.x509.get());
    SSL_CTX_use_PrivateKey(ctx_, cert.key.get());
    SSL_CTX_set_security_level(ctx_, 0);
    SSL_CTX_set_min_proto_version(ctx_, TLS1_VERSION);
    SSL_CTX_set_max_proto_version(ctx_, maxVersion);
    SSL_CTX_set_cipher_list(ctx_, "ALL:@SECLEVEL=0");
    thread_ = std::thread([this] { Run(); });
  }
  // The signal wakes Run from a waiting Recv or Send. Joining must come before the context is
  // freed, since Run may still be using it.
  ~LoopbackServer() {
    stop_.Fire();
    thread_.join();
    SSL_CTX_free(ctx_);
  }
  std::shared_ptr<ByteQueue> down() { return down_; }
  std::shared_ptr<ByteQueue> up() { return up_; }
  // The next bytes from the client start a new TLS session (a renegotiation).
  void NewSession() { newSession_ = true; }

 private:
  // Echoes application data back once the handshake is done.
  void Run() {
    SSL* ssl = nullptr;
    BIO* r = nullptr;
    BIO* w = nullptr;
    // Replaces the session. Freeing the old SSL also frees its two BIOs, and on the first call the
    // null pointer is simply ignored.
    auto fresh = [&] {
      SSL_free(ssl);
      ssl = SSL_new(ctx_);
      r = BIO_new(BIO_s_mem());
      w = BIO_new(BIO_s_mem());
      SSL_set_bio(ssl, r, w);
      SSL_set_accept_state(ssl);
    };
    fresh();
    while (true) {
      auto in = down_->Recv(&stop_);
      if (!in) break;
      // Reading and clearing the flag in one step gives one new session per request, begun before
      // the arriving bytes are fed in.
      if (newSession_.exchange(false)) fresh();
      BIO_write(r, in->data(), static_cast<int>(in->size()));
      if (!SSL_is_init_finished(ssl)) {
        SSL_do_handshake(ssl);
      }
      // Tested again and not in an else branch, because the bytes that finish the handshake may
      // already carry application data.
      if (SSL_is_init_finished(ssl)) {
        uint8_t buf[4096];
        size_t n = 0;
        while (SSL_read_ex(ssl, buf, sizeof buf, &n) == 1) {
          std::vector<uint8_t> data(buf, buf + n);
          auto reply = [ssl](std::vector<uint8_t> out) {
            size_t written = 0;
            SSL_write_ex(ssl, out.data(), out.size(), &written);
          };
          if (handler_) {
            handler_(std::move(data), reply);
          } else {
            reply(std::move(data));
          }
        }
      }
      ERR_clear_error();
      // Sends handshake data, replies and alerts alike, as one item per round.
      size_t pending = BIO_ctrl_pending(w);
      if (pending > 0) {
        std::vector<uint8_t> out(pending);
        BIO_read(w, out.data(), static_cast<int>(pending));
        if (!up_->Send(std::move(out), &stop_)) break;
      }
    }
    SSL_free(ssl);
  }

  std::shared_ptr<ByteQueue> down_, up_;
  Handler handler_;
  SSL_CTX* ctx_;
  runtimex::Signal stop_;
  std::atomic<bool> newSession_{false};
  std::thread thread_;
};

}  // namespace engine::tlssession::testpki
