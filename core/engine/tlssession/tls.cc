/*
 * Runs a TLS client over two byte queues and verifies the server against the configured CA.
 * newCertConfigFromOptions loads the PEM data, initTLS turns it into an OpenSSL context, and
 * tlsHandshake has parrotTLSFactory build a client shaped by the ClientHello template, then
 * completes the handshake. OpenSSL itself touches just two memory BIOs; TlsClient carries bytes
 * between them and the TlsBio, which talks to the queues. The certificate check comes back through
 * VerifyCallback into customVerify. The client refers to the TlsBio and TlsConfig without owning
 * them, so both must outlive it.
 */
#include "core/engine/tlssession/tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <sstream>

#include "core/engine/bytesx/bytesx.h"
#include "core/engine/runtimex/runtimex.h"
#include "core/engine/runtimex/utf8_path.h"
#include "core/engine/tlssession/clienthello.h"

namespace engine::tlssession {

const Error ErrBadCA = Error::NewError("bad ca conf");
const Error ErrBadKeypair = Error::NewError("bad keypair conf");
const Error ErrCannotVerifyCertChain = Error::NewError("cannot verify chain");
const Error ErrBadHandshake = Error::NewError("handshake failure");
const Error ErrCannotParrot = Error::NewError("cannot parrot");
const Error ErrCertRefused = Error::NewError("server certificate refused");

// ---- TlsBio -----------------------------------------------------------------

TlsBio::TlsBio(std::shared_ptr<ByteQueue> directionDown, std::shared_ptr<ByteQueue> directionUp,
               model::Logger& logger)
    : directionDown_(std::move(directionDown)),
      directionUp_(std::move(directionUp)),
      logger_(logger) {}

// Blocks until there are bytes, a hangup, a closed queue or the deadline. An item larger than p is
// handed out in parts: 100 bytes read with a 60-byte buffer come back as 60, then 40. Bytes
// already buffered are delivered first, even after Close.
Result<size_t> TlsBio::Read(std::span<uint8_t> p) {
  while (true) {
    if (!readBuffer_.empty()) {
      size_t n = std::min(p.size(), readBuffer_.size());
      std::copy_n(readBuffer_.begin(), n, p.begin());
      readBuffer_.erase(readBuffer_.begin(), readBuffer_.begin() + static_cast<std::ptrdiff_t>(n));
      logger_.Debugf("[tlsbio] received %zu bytes", n);
      return n;
    }
    model::Deadline deadline;
    {
      // The deadline is copied so that the lock is not held during the wait, which would block
      // SetReadDeadline.
      std::lock_guard lock(mu_);
      deadline = readDeadline_;
    }
    std::optional<std::vector<uint8_t>> got;
    int which =
        runtimex::Select({runtimex::SignalCase(hangup_), directionUp_->RecvCase(&got)}, deadline);
    // The result is the index of the case that fired: 0 is the hangup, a negative number means the
    // deadline passed, and otherwise the queue delivered an item or was closed.
    if (which == 0) return model::ErrNetClosed;
    if (which < 0) return model::ErrNetTimeout;
    if (!got) return model::ErrNetClosed;  // the queue was closed
    readBuffer_.insert(readBuffer_.end(), got->begin(), got->end());
  }
}

// Puts p on the queue as a single item. The bytes are copied because the span belongs to the
// caller, who may reuse it once this returns.
Result<size_t> TlsBio::Write(std::span<const uint8_t> p) {
  logger_.Debugf("[tlsbio] requested to write %zu bytes", p.size());
  // Checked first, so that a closed connection refuses data even when the queue has room. Passing
  // the same signal to Send lets Close end a wait on a full queue.
  if (hangup_.Fired()) return model::ErrNetClosed;
  std::vector<uint8_t> copy(p.begin(), p.end());
  if (!directionDown_->Send(std::move(copy), &hangup_)) return model::ErrNetClosed;
  return p.size();
}

// Fires the signal and leaves the queues themselves open. Reads and writes that are waiting then
// end with ErrNetClosed.
Error TlsBio::Close() {
  hangup_.Fire();
  return {};
}

void TlsBio::SetReadDeadline(model::Deadline t) {
  std::lock_guard lock(mu_);
  readDeadline_ = t;
}

// ---- certificates ------------------------------------------------------------

struct CertConfigImpl {
  // Null when no client certificate is configured, which initTLS and HasClientCert test for.
  X509* cert = nullptr;
  STACK_OF(X509) * chain = nullptr;  // further certificates of the client's chain
  EVP_PKEY* key = nullptr;
  // Owned here. The verification store takes its own references, so these stay valid from one
  // handshake to the next.
  std::vector<X509*> ca;

  ~CertConfigImpl() {
    X509_free(cert);
    sk_X509_pop_free(chain, X509_free);
    EVP_PKEY_free(key);
    for (X509* c : ca) X509_free(c);
  }
};

CertConfig::CertConfig() : impl_(std::make_unique<CertConfigImpl>()) {}
CertConfig::~CertConfig() = default;
bool CertConfig::HasClientCert() const { return impl_->cert != nullptr; }

namespace {

// Takes the oldest queued OpenSSL error and empties the queue, so a second call for the same
// failure would return the fallback.
std::string OpenSSLErrorText(const char* fallback) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return fallback;
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// Reads certificates until one cannot be read and keeps those before it; the caller owns them.
// Reaching the end leaves an error in OpenSSL's queue, which must be cleared or a later failure
// would report it.
std::vector<X509*> ParsePEMCerts(std::span<const uint8_t> pem) {
  std::vector<X509*> out;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return out;
  while (X509* c = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) out.push_back(c);
  BIO_free(bio);
  ERR_clear_error();
  return out;
}

Result<std::vector<uint8_t>> ReadWholeFile(const std::string& path) {
  std::ifstream in(runtimex::PathFromUTF8(path), std::ios::binary);
  if (!in) return Error::NewError("open " + path + ": no such file or directory");
  std::stringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  return std::vector<uint8_t>(s.begin(), s.end());
}

// The first certificate is the client's own and the rest go into the chain in file order. Each
// object is stored in impl as soon as it exists, so the early returns leave the cleanup to its
// destructor.
Error LoadKeyPair(CertConfigImpl& impl, std::span<const uint8_t> certPEM,
                  std::span<const uint8_t> keyPEM) {
  auto certs = ParsePEMCerts(certPEM);
  if (certs.empty())
    return ErrBadKeypair.WithDetail("tls: failed to find any PEM data in certificate input");
  impl.cert = certs[0];
  impl.chain = sk_X509_new_null();
  for (size_t i = 1; i < certs.size(); ++i) sk_X509_push(impl.chain, certs[i]);
  BIO* bio = BIO_new_mem_buf(keyPEM.data(), static_cast<int>(keyPEM.size()));
  impl.key = bio ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(bio);
  if (!impl.key) return ErrBadKeypair.WithDetail("tls: failed to find any PEM data in key input");
  // Comparing the two here turns a mismatch into a configuration error, before any connection is
  // tried.
  if (X509_check_private_key(impl.cert, impl.key) != 1) {
    ERR_clear_error();
    return ErrBadKeypair.WithDetail("tls: private key does not match public key");
  }
  return {};
}

}  // namespace

// A CA is required, while the client certificate and key must be given together or not at all.
// With neither, the result is a valid configuration without a client certificate. CA problems are
// reported as ErrBadCA, the others as ErrBadKeypair.
Result<std::shared_ptr<CertConfig>> newCertConfigFromOptions(const CertSource& src) {
  auto cfg = std::make_shared<CertConfig>();
  cfg->policy = src.policy;
  auto& impl = cfg->impl();
  // Each of the three comes from its file when one is named, else inline:
  // providers ship a CA file beside files that hold no certificate at all.
  auto load = [](const std::string& path,
                 const std::vector<uint8_t>& inlined) -> Result<std::vector<uint8_t>> {
    if (path.empty()) return inlined;
    return ReadWholeFile(path);
  };
  auto ca = load(src.CAPath, src.CA);
  if (!ca.Ok()) return ErrBadCA.WithDetail(ca.Err().Text());
  impl.ca = ParsePEMCerts(*ca);
  if (impl.ca.empty()) return ErrBadCA.WithDetail("cannot parse ca cert");
  auto cert = load(src.CertPath, src.Cert);
  if (!cert.Ok()) return ErrBadKeypair.WithDetail(cert.Err().Text());
  auto key = load(src.KeyPath, src.Key);
  if (!key.Ok()) return ErrBadKeypair.WithDetail(key.Err().Text());
  // Emptiness is judged on the loaded contents, so an empty file counts the same as no file.
  if (cert->empty() && key->empty()) return cfg;
  if (cert->empty() || key->empty()) {
    return ErrBadKeypair.WithDetail(cert->empty() ? "a key without its certificate"
                                                  : "a certificate without its key");
  }
  if (auto err = LoadKeyPair(impl, *cert, *key)) return err;
  return cfg;
}

// Called for each verification, and replaceable because it is a variable. An atTime of zero leaves
// the check at the current time.
std::function<VerifyOptions()> certVerifyOptionsNoCommonNameCheck = [] { return VerifyOptions{}; };

namespace {

std::string nameText(X509_NAME* name, unsigned long flags) {
  BIO* b = BIO_new(BIO_s_mem());
  if (!b) return "";
  X509_NAME_print_ex(b, name, 0, flags);
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  // An empty name may leave a null pointer, which std::string must not be given.
  std::string s(p ? p : "", n > 0 ? static_cast<size_t>(n) : 0);
  BIO_free(b);
  return s;
}

// "C=KG, ST=NA, CN=Server-1", as the verify-x509-name option writes it.
std::string subjectText(X509* c) {
  // Names are compared as this text, so values are converted to UTF-8 and do not depend on the
  // string type used in the certificate. Control characters are escaped.
  return nameText(X509_get_subject_name(c), XN_FLAG_SEP_CPLUS_SPC | XN_FLAG_FN_SN |
                                                ASN1_STRFLGS_UTF8_CONVERT | ASN1_STRFLGS_ESC_CTRL);
}

// The older "/C=KG/ST=NA/CN=Server-1" form in the option's own syntax.
std::string normalSubject(const std::string& s) {
  // Text that does not begin with a slash is returned as it is. Otherwise the first slash is
  // dropped and each later one becomes a comma and a space: "/C=KG/CN=a" turns into "C=KG, CN=a".
  if (s.empty() || s[0] != '/') return s;
  std::string out;
  for (size_t i = 1; i < s.size(); ++i)
    out += s[i] == '/' ? std::string(", ") : std::string(1, s[i]);
  return out;
}

// A subject may hold several common names. The search starts at -1 and goes on from the last index
// found; an entry that cannot be converted to UTF-8 is skipped.
std::vector<std::string> commonNames(X509* c) {
  std::vector<std::string> out;
  X509_NAME* name = X509_get_subject_name(c);
  for (int i = -1; (i = X509_NAME_get_index_by_NID(name, NID_commonName, i)) >= 0;) {
    unsigned char* utf8 = nullptr;
    int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i)));
    if (n >= 0) out.emplace_back(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
    OPENSSL_free(utf8);
  }
  return out;
}

// "ns-cert-type server": the Netscape certificate type, when the
// certificate has one, must name SSL servers; without one the extended key
// usage must name TLS servers.
bool nsServer(X509* leaf) {
  const uint32_t flags = X509_get_extension_flags(leaf);
  if (X509_get_ext_by_NID(leaf, NID_netscape_cert_type, -1) < 0) {
    // The flag has to be tested too: without the extension OpenSSL returns a value with all bits
    // set, and the mask alone would accept it.
    return (flags & EXFLAG_XKUSAGE) && (X509_get_extended_key_usage(leaf) & XKU_SSL_SERVER);
  }
  // Yields null when the extension cannot be decoded, and the certificate then does not count as a
  // server's.
  auto* type = static_cast<ASN1_BIT_STRING*>(
      X509_get_ext_d2i(leaf, NID_netscape_cert_type, nullptr, nullptr));
  // Bit 1 (0x40 of the first byte) is "SSL server".
  const bool server = type && ASN1_BIT_STRING_get_bit(type, 1);
  ASN1_BIT_STRING_free(type);
  ERR_clear_error();
  return server;
}

// Applies the checks the options ask for, in a fixed order, and returns the first refusal. With
// none configured the certificate passes.
Error checkPolicy(const CertPolicy& policy, X509* leaf) {
  if (policy.nsServer && !nsServer(leaf)) {
    return ErrCertRefused.WithDetail(subjectText(leaf) +
                                     " is not a TLS server's certificate (ns-cert-type server)");
  }
  if (policy.serverEKU) {
    const uint32_t flags = X509_get_extension_flags(leaf);
    const bool eku =
        (flags & EXFLAG_XKUSAGE) && (X509_get_extended_key_usage(leaf) & XKU_SSL_SERVER);
    // A certificate without the key usage extension is accepted, and one that has it needs at
    // least one of the three usages. The extended key usage, by contrast, must be present.
    const bool ku = !(flags & EXFLAG_KUSAGE) ||
                    (X509_get_key_usage(leaf) &
                     (KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT | KU_KEY_AGREEMENT));
    if (!eku || !ku) {
      return ErrCertRefused.WithDetail(
          subjectText(leaf) + " is not a TLS server's certificate (remote-cert-tls server)");
    }
  }
  if (!policy.name.empty()) {
    bool match = false;
    if (policy.nameType == "name" || policy.nameType == "name-prefix") {
      for (const auto& cn : commonNames(leaf)) {
        // One matching common name is enough. rfind with position 0 tests the beginning alone, so
        // the prefix "Server-" accepts "Server-1" but not "My-Server-1".
        match |= policy.nameType == "name" ? cn == policy.name : cn.rfind(policy.name, 0) == 0;
      }
    } else {
      // Other name types compare the whole subject, so the order of its parts, the spacing and the
      // letter case must all agree.
      match = subjectText(leaf) == normalSubject(policy.name);
    }
    if (!match) {
      return ErrCertRefused.WithDetail(subjectText(leaf) + " does not match verify-x509-name " +
                                       policy.name);
    }
  }
  return {};
}

}  // namespace

// Expects the server's own certificate first and treats the others as possible intermediates. An
// unreadable first certificate is an error; an unreadable later one is left out, and the chain
// check decides whether it was needed.
Error customVerify(const CertConfig& cfg, const std::vector<std::vector<uint8_t>>& rawCerts) {
  auto parse = [](const std::vector<uint8_t>& der) -> X509* {
    const unsigned char* p = der.data();
    X509* c = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    ERR_clear_error();
    return c;
  };
  X509* leaf = rawCerts.empty() ? nullptr : parse(rawCerts[0]);
  if (!leaf) return ErrCannotVerifyCertChain.WithDetail("nothing to verify");
  const VerifyOptions opts = certVerifyOptionsNoCommonNameCheck();

  X509_STORE* roots = X509_STORE_new();
  for (X509* c : cfg.impl().ca) X509_STORE_add_cert(roots, c);
  STACK_OF(X509)* inter = sk_X509_new_null();
  for (size_t i = 1; i < rawCerts.size(); ++i) {
    if (X509* c = parse(rawCerts[i])) sk_X509_push(inter, c);
  }
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  Error err;
  if (!ctx || X509_STORE_CTX_init(ctx, roots, leaf, inter) != 1) {
    err = ErrCannotVerifyCertChain.WithDetail(OpenSSLErrorText("cannot set up verification"));
  } else {
    if (opts.atTime != 0) X509_STORE_CTX_set_time(ctx, 0, static_cast<time_t>(opts.atTime));
    // A configured intermediate is a trust anchor of its own: providers ship
    // the CA that issued their servers, not always its root.
    X509_STORE_CTX_set_flags(ctx, X509_V_FLAG_PARTIAL_CHAIN);
    if (X509_verify_cert(ctx) != 1) {
      err = ErrCannotVerifyCertChain.WithDetail(
          X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx)));
    } else {
      // The policy is consulted once the chain holds, so a broken chain is reported as such and
      // not as a policy refusal.
      err = checkPolicy(cfg.policy, leaf);
    }
  }
  ERR_clear_error();
  // The context points at the leaf, the intermediates and the store without owning them, so it is
  // freed before them.
  X509_STORE_CTX_free(ctx);
  sk_X509_pop_free(inter, X509_free);
  X509_STORE_free(roots);
  X509_free(leaf);
  return err;
}

// ---- TLS configuration and client ---------------------------------------------

struct TlsConfigImpl {
  SSL_CTX* ctx = nullptr;
  ~TlsConfigImpl() { SSL_CTX_free(ctx); }
};

TlsConfig::TlsConfig(std::shared_ptr<CertConfig> certs)
    : certs_(std::move(certs)), impl_(std::make_unique<TlsConfigImpl>()) {}
TlsConfig::~TlsConfig() = default;

namespace {

class TlsClient;

// Our own verification replaces the library's (which would also check the
// host name and the key usages).
int VerifyCallback(X509_STORE_CTX* store, void* arg);

class TlsClient final : public Handshaker {
 public:
  // SSL_set_bio hands both BIOs to the SSL, so the destructor frees just that. Received bytes
  // enter through rbio_, and bytes to send leave through wbio_. The stored this pointer is how
  // VerifyCallback finds the client, so the object must stay where it was built.
  TlsClient(TlsBio& conn, TlsConfig& cfg, SSL* ssl) : conn_(conn), cfg_(cfg), ssl_(ssl) {
    rbio_ = BIO_new(BIO_s_mem());
    wbio_ = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl_, rbio_, wbio_);
    SSL_set_app_data(ssl_, this);
    SSL_set_connect_state(ssl_);
  }
  ~TlsClient() override { SSL_free(ssl_); }

  Error Close() override {
    conn_.Close();
    return {};
  }

  // Alternates between OpenSSL and the connection: take a step, send what it produced, wait for
  // more input. Sending must come before waiting, or the ClientHello would stay in the memory BIO
  // and the server would never answer.
  Error Handshake() override {
    while (true) {
      // SSL_get_error also looks at OpenSSL's error queue, so entries left from earlier calls
      // would make a plain wait for input look like a failure.
      ERR_clear_error();
      int r = SSL_do_handshake(ssl_);
      int e = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
      std::string sslErr =
          e == SSL_ERROR_NONE || e == SSL_ERROR_WANT_READ ? "" : OpenSSLErrorText("");
      // Whatever the outcome, what OpenSSL wrote (an alert too) goes out.
      Error flushed = Flush();
      if (r != 1 && e != SSL_ERROR_WANT_READ) {
        // Why the handshake failed matters more than whether the alert left.
        if (verifyError_) return verifyError_;
        return Error::NewError(sslErr.empty() ? "tls handshake failed" : sslErr);
      }
      // Examined after the handshake result, so a failed send does not hide the reason OpenSSL
      // gave.
      if (flushed) return flushed;
      if (r == 1) break;
      if (auto err = Fill()) return err;
    }
    // The version is known once the handshake is over. A server that chose TLS 1.1 is turned away
    // here, with 770 (0x0302) in the message.
    if (SSL_version(ssl_) < TLS1_2_VERSION) {
      // We advertise older versions to match the recorded ClientHello only.
      return Error::NewError("tls: server selected unsupported protocol version " +
                             std::to_string(SSL_version(ssl_)));
    }
    return {};
  }

  // Returns as soon as some decrypted bytes are there, which may be fewer than p holds. While
  // OpenSSL needs more input, it fetches bytes from the connection and tries again.
  Result<size_t> Read(std::span<uint8_t> p) override {
    while (true) {
      ERR_clear_error();
      size_t n = 0;
      if (SSL_read_ex(ssl_, p.data(), p.size(), &n) == 1) return n;
      int e = SSL_get_error(ssl_, 0);
      // Reading can make OpenSSL write as well, such as an answer to a TLS 1.3 key update, so its
      // output is sent before waiting.
      if (auto err = Flush()) return err;
      if (e == SSL_ERROR_WANT_READ) {
        if (auto err = Fill()) return err;
        continue;
      }
      // The server closed the TLS session in the regular way, which is reported as end of data,
      // not as a failure.
      if (e == SSL_ERROR_ZERO_RETURN) return bytesx::ErrEOF;
      return Error::NewError(OpenSSLErrorText("tls read failed"));
    }
  }

  // The memory BIO grows as needed, so encryption does not wait for the network; a full queue
  // holds the caller up in Flush.
  Result<size_t> Write(std::span<const uint8_t> p) override {
    ERR_clear_error();
    size_t n = 0;
    if (SSL_write_ex(ssl_, p.data(), p.size(), &n) != 1) {
      return Error::NewError(OpenSSLErrorText("tls write failed"));
    }
    if (auto err = Flush()) return err;
    return n;
  }

  model::Addr LocalAddr() const override { return conn_.LocalAddr(); }
  model::Addr RemoteAddr() const override { return conn_.RemoteAddr(); }
  void SetReadDeadline(model::Deadline t) override { conn_.SetReadDeadline(t); }
  // Stays 0 until the handshake is finished, since no version is agreed before that.
  int Version() const override { return SSL_is_init_finished(ssl_) ? SSL_version(ssl_) : 0; }

  // Passes the server's certificates to customVerify as DER, leaf first. OpenSSL's untrusted list
  // contains the leaf too, so it is skipped there to avoid passing it twice.
  Error Verify(X509_STORE_CTX* store) {
    std::vector<std::vector<uint8_t>> raw;
    auto add = [&raw](X509* c) {
      unsigned char* der = nullptr;
      int len = i2d_X509(c, &der);
      if (len > 0) raw.emplace_back(der, der + len);
      OPENSSL_free(der);
    };
    if (X509* leaf = X509_STORE_CTX_get0_cert(store)) add(leaf);
    if (STACK_OF(X509)* chain = X509_STORE_CTX_get0_untrusted(store)) {
      for (int i = 0; i < sk_X509_num(chain); ++i) {
        X509* c = sk_X509_value(chain, i);
        if (c != X509_STORE_CTX_get0_cert(store)) add(c);
      }
    }
    verifyError_ = customVerify(*cfg_.certs(), raw);
    return verifyError_;
  }

 private:
  // Hands everything OpenSSL produced to the connection, as one write.
  Error Flush() {
    size_t pending = BIO_ctrl_pending(wbio_);
    if (pending == 0) return {};
    std::vector<uint8_t> out(pending);
    int n = BIO_read(wbio_, out.data(), static_cast<int>(out.size()));
    if (n <= 0) return {};
    out.resize(static_cast<size_t>(n));
    auto w = conn_.Write(out);
    return w.Ok() ? Error() : w.Err();
  }

  Error Fill() {
    // An item longer than 16384 bytes is not lost: TlsBio keeps the remainder for the next call.
    std::vector<uint8_t> buf(16384);
    auto n = conn_.Read(buf);
    if (!n.Ok()) return n.Err();
    BIO_write(rbio_, buf.data(), static_cast<int>(*n));
    return {};
  }

  TlsBio& conn_;
  TlsConfig& cfg_;
  SSL* ssl_;
  BIO* rbio_ = nullptr;
  BIO* wbio_ = nullptr;
  // Keeps the detailed reason for refusing the certificate. OpenSSL carries no more than an error
  // code out of the callback, so Handshake returns this in preference to the library's text.
  Error verifyError_;
};

int VerifyCallback(X509_STORE_CTX* store, void*) {
  // OpenSSL stores the SSL in the verification context under this index, and the SSL leads on to
  // its client. If either link is missing, the certificate is refused.
  SSL* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* client = ssl ? static_cast<TlsClient*>(SSL_get_app_data(ssl)) : nullptr;
  if (!client) return 0;
  if (client->Verify(store)) {
    X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_UNTRUSTED);
    return 0;
  }
  return 1;
}

}  // namespace

std::function<Result<std::shared_ptr<TlsConfig>>(std::shared_ptr<CertConfig>)> initTLS =
    [](std::shared_ptr<CertConfig> certs) -> Result<std::shared_ptr<TlsConfig>> {
  runtimex::Assert(certs != nullptr, "passed nil configuration");
  auto cfg = std::make_shared<TlsConfig>(certs);
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) return Error::NewError(OpenSSLErrorText("cannot create TLS context"));
  // Handed to cfg at once, so the error return below frees the context along with it.
  cfg->impl().ctx = ctx;
  auto& c = certs->impl();
  if (c.cert) {
    if (SSL_CTX_use_certificate(ctx, c.cert) != 1 || SSL_CTX_use_PrivateKey(ctx, c.key) != 1) {
      return ErrBadKeypair.WithDetail(OpenSSLErrorText("cannot use client certificate"));
    }
    for (int i = 0; i < sk_X509_num(c.chain); ++i) {
      X509* extra = sk_X509_value(c.chain, i);
      // SSL_CTX_add_extra_chain_cert takes over the caller's reference. Without an extra one, the
      // context and the CertConfig would both free the same certificate.
      X509_up_ref(extra);
      SSL_CTX_add_extra_chain_cert(ctx, extra);
    }
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // With this callback OpenSSL does no chain check of its own, so its return value alone decides.
  // SSL_VERIFY_PEER is still needed to make a refusal end the handshake.
  SSL_CTX_set_cert_verify_callback(ctx, VerifyCallback, nullptr);
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
  return cfg;
};

// Decodes and parses the template on each call, then applies its ciphers, groups, signature
// algorithms and version range to a new SSL. The shared context is left unchanged, and problems
// with the template or its settings come back as ErrCannotParrot.
std::function<Result<std::unique_ptr<Handshaker>>(TlsBio&, TlsConfig&)> parrotTLSFactory =
    [](TlsBio& conn, TlsConfig& cfg) -> Result<std::unique_ptr<Handshaker>> {
  auto raw = DecodeHex(kClientHelloTemplateHex);
  if (!raw.Ok())
    return ErrCannotParrot.WithDetail("cannot decode raw fingerprint: " + raw.Err().Text());
  auto hello = ParseClientHelloRecord(*raw);
  if (!hello.Ok())
    return ErrCannotParrot.WithDetail("fingerprinting failed: " + hello.Err().Text());
  auto settings = DeriveOpenSSLSettings(*hello);
  if (!settings.Ok())
    return ErrCannotParrot.WithDetail("fingerprinting failed: " + settings.Err().Text());

  ERR_clear_error();
  SSL* ssl = SSL_new(cfg.impl().ctx);
  // The SSL belongs to this function until TlsClient takes it in the last line, so a failing step
  // must leave through here to free it.
  auto fail = [&ssl](const char* what) -> Error {
    SSL_free(ssl);
    return ErrCannotParrot.WithDetail(std::string("cannot apply hello: ") + OpenSSLErrorText(what));
  };
  if (!ssl) return fail("SSL_new");
  // Security level 1 keeps the template's SHA-224 signature algorithms.
  SSL_set_security_level(ssl, 1);
  // OpenSSL keeps the TLS 1.3 suites apart from the ciphers of older versions, so both lists have
  // to be set.
  if (SSL_set_ciphersuites(ssl, settings->tls13Suites.c_str()) != 1) return fail("ciphersuites");
  if (SSL_set_cipher_list(ssl, settings->tls12Ciphers.c_str()) != 1) return fail("cipher list");
  if (SSL_set1_groups_list(ssl, settings->groups.c_str()) != 1) return fail("groups");
  if (SSL_set1_sigalgs_list(ssl, settings->sigalgs.c_str()) != 1)
    return fail("signature algorithms");
  // Replaces the context's range for this connection. The template may reach below TLS 1.2, and
  // Handshake rejects such a version after the fact.
  if (SSL_set_min_proto_version(ssl, settings->minVersion) != 1) return fail("min version");
  if (SSL_set_max_proto_version(ssl, settings->maxVersion) != 1) return fail("max version");
  // Keeps the session ticket extension out of the ClientHello.
  SSL_set_options(ssl, SSL_OP_NO_TICKET);
  SSL_set_security_level(ssl, 1);
  return std::unique_ptr<Handshaker>(std::make_unique<TlsClient>(conn, cfg, ssl));
};

// Returns a client whose handshake is complete and which is ready for Read and Write. Factory
// errors pass through unchanged. On a failed handshake the client is destroyed, while conn stays
// open for its owner to close.
std::function<Result<std::unique_ptr<Handshaker>>(TlsBio&, TlsConfig&)> tlsHandshake =
    [](TlsBio& conn, TlsConfig& cfg) -> Result<std::unique_ptr<Handshaker>> {
  auto client = parrotTLSFactory(conn, cfg);
  if (!client.Ok()) return client.Err();
  if (auto err = (*client)->Handshake()) {
    // Carries both the general sentinel and the cause, so a caller can recognise a failed
    // handshake and still find out, for example, that the certificate was refused.
    return Error::Carrying(ErrBadHandshake.Text() + ": " + err.Text(), {ErrBadHandshake, err});
  }
  return std::move(*client);
};

}  // namespace engine::tlssession
