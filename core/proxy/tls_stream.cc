/*
 * Layers an OpenSSL client session over an existing Stream and returns it as another Stream, so
 * callers exchange plaintext through the same interface. tlsClient fetches a cached context for
 * the CA file, wraps the raw stream, sets the name to verify and runs the handshake under
 * deadlines on the lower stream. Afterwards reads and writes pass through Asio's TLS stream, which
 * drives the lower stream through a movable handle. Closing and cancelling act on the lower
 * stream, and the TLS operation waiting there ends with it.
 */
#include "core/proxy/tls_stream.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <map>
#include <mutex>
#include <vector>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "core/proxy/system_roots.h"

namespace core::proxy {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using boost::system::error_code;
using engine::Error;
using engine::Result;

namespace {

// A movable handle on a Stream: the lower layer of Asio's TLS stream.
class Lower {
 public:
  using executor_type = Stream::executor_type;
  using lowest_layer_type = Lower;

  // Ownership through a pointer keeps the Stream at one address while the handle is moved into
  // ssl::stream; the Stream's deadline state points back at that address.
  explicit Lower(std::unique_ptr<Stream> s) : s_(std::move(s)) {}
  executor_type get_executor() { return s_->get_executor(); }
  Lower& lowest_layer() { return *this; }
  template <class Buffers, class Token>
  auto async_read_some(const Buffers& b, Token&& t) {
    return s_->async_read_some(b, std::forward<Token>(t));
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& b, Token&& t) {
    return s_->async_write_some(b, std::forward<Token>(t));
  }
  Stream& get() { return *s_; }

 private:
  std::unique_ptr<Stream> s_;
};

class TlsStream final : public Stream {
 public:
  TlsStream(ssl::context& ctx, std::unique_ptr<Stream> raw) : tls_(Lower(std::move(raw)), ctx) {}
  executor_type get_executor() override { return tls_.next_layer().get_executor(); }
  engine::model::Addr LocalAddr() const override { return lower().LocalAddr(); }
  engine::model::Addr RemoteAddr() const override { return lower().RemoteAddr(); }
  SSL* native() { return tls_.native_handle(); }
  ssl::stream<Lower>& tls() { return tls_; }

 protected:
  void readSome(asio::mutable_buffer buf, Handler done) override {
    tls_.async_read_some(buf, [done = std::move(done)](error_code ec, size_t n) {
      // A peer that drops TCP without a TLS close: the end, as bodies
      // delimited by closing rely on it.
      if (ec == ssl::error::stream_truncated) ec = asio::error::eof;
      done(ec, n);
    });
  }
  void writeSome(std::span<const asio::const_buffer> bufs, Handler done) override {
    // The vector copies the buffer descriptors, not the bytes. The span refers to an array local
    // to the initiating call, which is gone before a long write finishes.
    tls_.async_write_some(std::vector<asio::const_buffer>(bufs.begin(), bufs.end()),
                          [done = std::move(done)](error_code ec, size_t n) { done(ec, n); });
  }
  void closeStream() override { tls_.next_layer().get().Close(); }
  // A TLS read or write waits on the lower stream's.
  void cancelRead() override { cancelReadOf(tls_.next_layer().get()); }
  void cancelWrite() override { cancelWriteOf(tls_.next_layer().get()); }

 private:
  const Stream& lower() const { return const_cast<TlsStream*>(this)->tls_.next_layer().get(); }
  ssl::stream<Lower> tls_;
};

// Reports the oldest entry of OpenSSL's per-thread error queue and drops the rest, so that
// leftovers do not turn up in a later, unrelated failure. With an empty queue the text is `what`
// alone.
std::string sslErrorText(const std::string& what) {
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

// One context per trust configuration, made once and shared.
ssl::context* contextFor(const std::string& caFile, Error& err) {
  // Held through the loading too, so two callers with the same new file cannot both build its
  // context.
  static std::mutex mu;
  // Entries are not removed, so the returned pointers stay usable by later streams. The key is the
  // path: a file changed under the same path is not read again.
  static std::map<std::string, std::unique_ptr<ssl::context>> contexts;
  std::lock_guard<std::mutex> lock(mu);
  if (auto it = contexts.find(caFile); it != contexts.end()) return it->second.get();
  auto ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  ctx->set_verify_mode(ssl::verify_peer);
  loadSystemRoots(SSL_CTX_get_cert_store(ctx->native_handle()));
  error_code ec;
  if (!caFile.empty()) {
    ctx->load_verify_file(caFile, ec);
    if (ec) {
      err = Error::NewError(sslErrorText("tls: load " + caFile));
      // A failed context is not stored, so the next call with this path tries to load it again.
      return nullptr;
    }
  }
  return contexts.emplace(caFile, std::move(ctx)).first->second.get();
}

}  // namespace

asio::awaitable<Result<std::unique_ptr<Stream>>> tlsClient(std::unique_ptr<Stream> raw,
                                                           std::string serverName,
                                                           std::string caFile,
                                                           std::chrono::nanoseconds timeout) {
  Error err;
  ssl::context* ctx = contextFor(caFile, err);
  if (ctx == nullptr) co_return err;
  auto s = std::make_unique<TlsStream>(*ctx, std::move(raw));
  SSL* ssl = s->native();
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  bool isIp =
      !serverName.empty() && (serverName.find(':') != std::string::npos ||
                              serverName.find_first_not_of("0123456789.") == std::string::npos);
  if (isIp) {
    // No SNI goes out for an address, as that extension carries DNS names only.
    X509_VERIFY_PARAM_set1_ip_asc(param, serverName.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, serverName.c_str());
    // "*.example.com" can still match a host, but "w*.example.com" cannot.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    X509_VERIFY_PARAM_set1_host(param, serverName.c_str(), 0);
  }

  // The time-out is a deadline on the stream under the handshake.
  Stream& lower = s->tls().next_layer().get();
  // An absolute time, so the one limit covers all round trips of the handshake together.
  const engine::model::Deadline deadline =
      std::chrono::steady_clock::now() +
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
  // Both directions get it, since a handshake alternates between reading and writing.
  lower.SetReadDeadline(deadline);
  lower.SetWriteDeadline(deadline);
  error_code ec;
  co_await s->tls().async_handshake(ssl::stream_base::client,
                                    asio::redirect_error(asio::use_awaitable, ec));
  // Left in place, the deadlines would go on to fail application reads and writes once `timeout`
  // had run out.
  lower.SetReadDeadline(std::nullopt);
  lower.SetWriteDeadline(std::nullopt);
  if (!ec) co_return std::unique_ptr<Stream>(std::move(s));
  // Asked first because it names the certificate's fault, where `ec` holds only a general
  // handshake failure. It stays X509_V_OK when no certificate was received, so a time-out falls
  // through to the next branch.
  long verify = SSL_get_verify_result(ssl);
  std::string text;
  if (verify != X509_V_OK) {
    text =
        std::string("tls: failed to verify certificate: ") + X509_verify_cert_error_string(verify);
    ERR_clear_error();
  } else if (netError(ec).Is(engine::model::ErrNetTimeout)) {
    text = "tls: handshake timeout";
    ERR_clear_error();
  } else {
    text = sslErrorText("tls: handshake: " + ec.message());
  }
  co_return Error::NewError(text);
}

}  // namespace core::proxy
