/*
 * Runs a TLS client over a Conn by giving OpenSSL a custom BIO whose callbacks read from and write
 * to it. tlsClient takes a context from contextFor, sets the name to check, performs the handshake
 * under the deadline and returns a TlsConn owning both the SSL object and the raw connection. The
 * BIO holds only a plain pointer to that connection, so the SSL object has to be freed first.
 */
#include "core/proxy/tls_conn.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "core/proxy/system_roots.h"

namespace core::proxy {

using engine::Error;
using engine::Result;

namespace {

std::string sslErrorText(const char* what) {
  unsigned long e = ERR_get_error();
  std::string text = what;
  if (e != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    text += ": ";
    text += buf;
  }
  ERR_clear_error();
  return text;
}

// The BIO's data pointer is the raw Conn; a read of 0 is the end.
int connBioWrite(BIO* b, const char* data, int len) {
  auto* c = static_cast<Conn*>(BIO_get_data(b));
  auto n = c->Write(reinterpret_cast<const uint8_t*>(data), static_cast<size_t>(len));
  // No retry flag is set, so OpenSSL takes -1 as a final failure, not as a call to repeat.
  return n.Ok() ? static_cast<int>(*n) : -1;
}

int connBioRead(BIO* b, char* data, int len) {
  auto* c = static_cast<Conn*>(BIO_get_data(b));
  auto n = c->Read(reinterpret_cast<uint8_t*>(data), static_cast<size_t>(len));
  if (!n.Ok()) return -1;
  return static_cast<int>(*n);
}

// The handshake flushes its BIO and fails if that is refused; writes go straight to the Conn, so
// there is nothing to flush here.
long connBioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int connBioCreate(BIO* b) {
  // Without this flag OpenSSL refuses to read or write through the BIO.
  BIO_set_init(b, 1);
  return 1;
}

int connBioDestroy(BIO*) { return 1; }

BIO_METHOD* connBioMethod() {
  static BIO_METHOD* m = [] {
    BIO_METHOD* method = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "velmora conn");
    BIO_meth_set_write(method, connBioWrite);
    BIO_meth_set_read(method, connBioRead);
    BIO_meth_set_ctrl(method, connBioCtrl);
    BIO_meth_set_create(method, connBioCreate);
    BIO_meth_set_destroy(method, connBioDestroy);
    return method;
  }();
  return m;
}

// One context per trust configuration, made once and shared.
SSL_CTX* contextFor(const std::string& caFile, Error& err) {
  using CtxPtr = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;
  static std::mutex mu;
  static std::map<std::string, CtxPtr> contexts;
  // Held while a context is built, so two callers with the same caFile do not both build one.
  std::lock_guard<std::mutex> lock(mu);
  auto it = contexts.find(caFile);
  if (it != contexts.end()) return it->second.get();
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) {
    err = Error::NewError(sslErrorText("tls: context"));
    return nullptr;
  }
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  loadSystemRoots(SSL_CTX_get_cert_store(ctx));
  if (!caFile.empty() && SSL_CTX_load_verify_locations(ctx, caFile.c_str(), nullptr) != 1) {
    err = Error::NewError(sslErrorText(("tls: load " + caFile).c_str()));
    SSL_CTX_free(ctx);
    return nullptr;
  }
  // Only a complete context is stored, so a failed load is tried again next time. Entries are not
  // removed, which keeps the returned pointer valid.
  contexts.emplace(caFile, CtxPtr(ctx, SSL_CTX_free));
  return ctx;
}

class TlsConn : public Conn {
 public:
  TlsConn(std::unique_ptr<Conn> raw, SSL* ssl) : raw_(std::move(raw)), ssl_(ssl) {}
  ~TlsConn() override {
    Close();
    SSL_free(ssl_);
  }

  Result<size_t> Read(uint8_t* buf, size_t len) override {
    if (len == 0) return size_t{0};
    size_t n = 0;
    int rc = SSL_read_ex(ssl_, buf, len, &n);
    if (rc == 1) return n;
    int e = SSL_get_error(ssl_, rc);
    ERR_clear_error();
    if (e == SSL_ERROR_ZERO_RETURN) return size_t{0};
    // A peer that drops TCP without close_notify: treat as the end, as
    // HTTP bodies delimited by close rely on it.
    if (e == SSL_ERROR_SYSCALL || e == SSL_ERROR_SSL) {
      if (closed_) return Error::NewError("use of closed network connection");
      return size_t{0};
    }
    return Error::NewError("tls: read failed");
  }

  Result<size_t> Write(const uint8_t* buf, size_t len) override {
    size_t done = 0;
    while (done < len) {
      size_t n = 0;
      if (SSL_write_ex(ssl_, buf + done, len - done, &n) != 1) {
        ERR_clear_error();
        return Error::NewError("tls: write failed");
      }
      done += n;
    }
    return done;
  }

  void SetDeadline(std::optional<engine::runtimex::Clock::time_point> t) override {
    raw_->SetDeadline(t);
  }

  void Close() override {
    if (closed_) return;
    // Set before the raw connection closes, so a read woken by that reports a closed connection,
    // not the end of the stream.
    closed_ = true;
    raw_->Close();
  }

 private:
  std::unique_ptr<Conn> raw_;
  SSL* ssl_;
  std::atomic<bool> closed_{false};
};

}  // namespace

Result<std::unique_ptr<Conn>> tlsClient(std::unique_ptr<Conn> raw, const std::string& serverName,
                                        const std::string& caFile,
                                        engine::runtimex::Clock::time_point deadline) {
  Error err;
  SSL_CTX* ctx = contextFor(caFile, err);
  if (ctx == nullptr) return err;
  SSL* ssl = SSL_new(ctx);
  if (ssl == nullptr) return Error::NewError(sslErrorText("tls: new"));
  BIO* bio = BIO_new(connBioMethod());
  BIO_set_data(bio, raw.get());
  SSL_set_bio(ssl, bio, bio);

  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  bool isIp = !serverName.empty() &&
              (serverName.find(':') != std::string::npos ||
               serverName.find_first_not_of("0123456789.") == std::string::npos);
  if (isIp) {
    X509_VERIFY_PARAM_set1_ip_asc(param, serverName.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, serverName.c_str());
    // A certificate for *.example.com still matches, but one for w*.example.com does not.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    X509_VERIFY_PARAM_set1_host(param, serverName.c_str(), 0);
  }

  // The handshake's reads and writes go through the raw connection, so its deadline bounds them;
  // it is lifted afterwards for normal traffic.
  raw->SetDeadline(deadline);
  int rc = SSL_connect(ssl);
  raw->SetDeadline(std::nullopt);
  if (rc != 1) {
    long verify = SSL_get_verify_result(ssl);
    std::string text;
    // The verification result comes first, as it is the more exact reason even when the deadline
    // has passed too.
    if (verify != X509_V_OK) {
      text = std::string("tls: failed to verify certificate: ") + X509_verify_cert_error_string(verify);
      ERR_clear_error();
    } else if (engine::runtimex::Clock::now() >= deadline) {
      text = "tls: handshake timeout";
      ERR_clear_error();
    } else {
      text = sslErrorText("tls: handshake");
    }
    SSL_free(ssl);
    return Error::NewError(text);
  }
  // Moving the pointer leaves the Conn at the same address, so the BIO's pointer stays valid.
  return std::unique_ptr<Conn>(new TlsConn(std::move(raw), ssl));
}

}  // namespace core::proxy
