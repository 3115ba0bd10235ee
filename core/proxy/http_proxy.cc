// HTTP proxying of absolute-form requests. Heads are read with the codec in
// http_codec.h and rewritten; bodies pass as the bytes the parser consumed.
// Everything runs as coroutines on the proxy's event loop.
#include <utility>  // before Asio, which uses std::exchange

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>

#include <cctype>
#include <chrono>
#include <cstring>

#include "core/engine/bytesx/bytesx.h"
#include "core/proxy/http_codec.h"
#include "core/proxy/http_transport.h"
#include "core/proxy/proxy.h"

// Awaited results go into a variable before they are tested: GCC 12 ends
// the temporaries of a co_await inside a condition too early.

namespace core::proxy {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using asio::awaitable;
using asio::use_awaitable;
using boost::system::error_code;
using engine::Error;

namespace {

constexpr size_t kReadChunk = 16 * 1024;

const Error ErrBadMessage = Error::NewError("malformed HTTP message");
const Error ErrUnexpectedEOF = Error::NewError("unexpected EOF");
const Error ErrWrite = Error::NewError("write failed");

// Reads what is available from `src` into `buf`; at the end of the stream
// or on an error, that error (bytesx::ErrEOF, model::ErrNetTimeout, ...).
awaitable<Error> readInto(Stream& src, beast::flat_buffer& buf) {
  error_code ec;
  size_t n = co_await src.async_read_some(buf.prepare(kReadChunk),
                                          asio::redirect_error(use_awaitable, ec));
  buf.commit(n);
  if (!ec && n == 0) ec = asio::error::eof;
  co_return netError(ec);
}

awaitable<bool> writeText(Stream& dst, const std::string& text) {
  error_code ec;
  co_await asio::async_write(dst, asio::buffer(text), asio::redirect_error(use_awaitable, ec));
  co_return !ec;
}

// Parses one message head from `buf`, reading more from `src` as needed.
template <bool isRequest>
awaitable<Error> readHead(Stream& src, beast::flat_buffer& buf, HeadParser<isRequest>& p) {
  while (!p.is_header_done()) {
    if (buf.size() > 0) {
      error_code ec;
      buf.consume(p.put(buf.data(), ec));
      if (p.is_header_done()) break;
      if (ec && ec != http::error::need_more) co_return ErrBadMessage;
    }
    Error readErr = co_await readInto(src, buf);
    if (readErr.Is(engine::bytesx::ErrEOF)) co_return ErrUnexpectedEOF;
    if (readErr) co_return readErr;
  }
  co_return Error();
}

// Relays the rest of the message whose head `p` has parsed, from `src` (via
// `buf`) to `dst`. `dstFailed` tells a failed write apart from bad input.
template <bool isRequest>
awaitable<Error> relayBody(Stream& src, beast::flat_buffer& buf, HeadParser<isRequest>& p,
                           Stream& dst, bool* dstFailed) {
  p.eager(true);
  while (!p.is_done()) {
    if (buf.size() > 0) {
      error_code ec;
      size_t n = p.put(buf.data(), ec);
      if (n > 0) {
        error_code wec;
        co_await asio::async_write(dst, asio::buffer(buf.data().data(), n),
                                   asio::redirect_error(use_awaitable, wec));
        if (wec) {
          *dstFailed = true;
          co_return ErrWrite;
        }
        buf.consume(n);
      }
      if (p.is_done()) break;
      if (ec && ec != http::error::need_more) co_return ErrBadMessage;
      if (n > 0 && buf.size() > 0) continue;
    }
    Error readErr = co_await readInto(src, buf);
    if (readErr) {
      error_code ec;
      p.put_eof(ec);  // the end of a body delimited by closing
      if (ec) co_return ErrUnexpectedEOF;
      break;
    }
  }
  co_return Error();
}

// The parts of an absolute-form target.
struct Target {
  std::string scheme;     // lower case
  std::string authority;  // as written, without user info
  std::string hostport;   // with the scheme's default port when none given
  std::string path;       // origin form: path and query
};

// False when the target has no scheme (not a proxy request).
bool parseAbsolute(std::string_view t, Target& out) {
  size_t colon = t.find("://");
  if (colon == std::string_view::npos || colon == 0) return false;
  for (size_t i = 0; i < colon; ++i) {
    char c = t[i];
    bool ok = std::isalpha(static_cast<unsigned char>(c)) ||
              (i > 0 &&
               (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'));
    if (!ok) return false;
  }
  out.scheme.clear();
  for (size_t i = 0; i < colon; ++i) {
    out.scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(t[i]))));
  }
  std::string_view rest = t.substr(colon + 3);
  size_t end = rest.find_first_of("/?#");
  std::string_view auth = rest.substr(0, end);
  if (size_t at = auth.rfind('@'); at != std::string_view::npos) auth = auth.substr(at + 1);
  out.authority = std::string(auth);
  std::string_view tail = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  if (size_t hash = tail.find('#'); hash != std::string_view::npos) tail = tail.substr(0, hash);
  out.path = std::string(tail);
  if (out.path.empty() || out.path[0] != '/') out.path.insert(0, "/");
  // Default port when the authority has none ("host", "[v6]").
  bool hasPort = false;
  if (!auth.empty() && auth[0] == '[') {
    size_t close = auth.find(']');
    hasPort = close != std::string_view::npos && close + 1 < auth.size() && auth[close + 1] == ':';
  } else {
    hasPort = auth.find(':') != std::string_view::npos;
  }
  out.hostport = out.authority;
  if (!hasPort) out.hostport += out.scheme == "https" ? ":443" : ":80";
  return true;
}

const char* const kHopByHop[] = {
    "Proxy-Connection", "Proxy-Authorization", "Connection", "Keep-Alive", "Te", "Trailer",
    "Upgrade"};

enum class Outcome { kKeepAlive, kClose };

// Sends one prepared request upstream and relays the response to the
// client. The request's body is streamed from the client, so a stale pooled
// connection is retried on a fresh one only when nothing but the head had
// to go out.
awaitable<Outcome> forward(Client& c, Transport& transport, RequestParser& req,
                           const Target& target, bool clientWantsClose) {
  const bool hasBody = !req.is_done();
  const bool isHead = req.head.method == "HEAD";
  const std::string reqHead = req.head.RequestText();

  for (int attempt = 0;; ++attempt) {
    auto got = co_await transport.Get(target.scheme, target.hostport);
    if (!got.Ok()) {
      co_await writeStatus(c, 502);
      co_return Outcome::kClose;
    }
    Upstream up = std::move(*got);
    Stream& upStream = *up.conn;
    beast::flat_buffer upBuf;
    if (!up.leftover.empty()) {
      auto mb = upBuf.prepare(up.leftover.size());
      std::memcpy(mb.data(), up.leftover.data(), up.leftover.size());
      upBuf.commit(up.leftover.size());
    }

    // Request: head, then the body as it arrives from the client.
    Error err;
    bool ok3 = co_await writeText(upStream, reqHead);
    if (!ok3) err = ErrWrite;
    if (!err && hasBody) {
      bool upFailed = false;
      err = co_await relayBody(c.socket, c.buf, req, upStream, &upFailed);
    }
    const bool retryable = up.reused && !hasBody && attempt == 0;
    if (err) {
      upStream.Close();
      if (retryable) continue;
      co_await writeStatus(c, 502);
      co_return Outcome::kClose;
    }

    // Response head, skipping interim 1xx answers.
    std::unique_ptr<ResponseParser> res;
    upStream.SetReadDeadline(std::chrono::steady_clock::now() +
                             std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                 transport.options().responseHeaderTimeout));
    for (int interim = 0; interim < 16; ++interim) {
      res = std::make_unique<ResponseParser>();
      if (isHead) res->skip(true);
      err = co_await readHead(upStream, upBuf, *res);
      if (err) break;
      unsigned status = res->head.status;
      if (status < 100 || status >= 200 || status == 101) break;
    }
    upStream.SetReadDeadline(std::nullopt);
    if (err) {
      upStream.Close();
      // A stale pooled connection ends at once; one that outlasted the
      // time-out had the request, and the client has waited long enough.
      if (retryable && upBuf.size() == 0 && !err.Is(engine::model::ErrNetTimeout)) continue;
      co_await writeStatus(c, 502);
      co_return Outcome::kClose;
    }

    const bool upstreamReusable = res->keep_alive() && !res->need_eof();
    bool clientWriteFailed = false;
    bool ok4 = co_await writeText(c.socket, res->head.ResponseText());
    if (!ok4) {
      clientWriteFailed = true;
      err = ErrWrite;
    } else if (!res->is_done()) {
      err = co_await relayBody(upStream, upBuf, *res, c.socket, &clientWriteFailed);
    }
    if (err) {
      // Part of the response may be out already: only closing tells the
      // client it is incomplete.
      upStream.Close();
      co_return Outcome::kClose;
    }
    if (upstreamReusable && res->is_done()) {
      auto data = upBuf.data();
      up.leftover.assign(static_cast<const char*>(data.data()), data.size());
      up.reused = false;
      transport.Put(std::move(up));
    } else {
      upStream.Close();
    }
    if (clientWriteFailed || clientWantsClose || !res->keep_alive() || res->need_eof()) {
      co_return Outcome::kClose;
    }
    co_return Outcome::kKeepAlive;
  }
}

}  // namespace

awaitable<void> handleHTTP(Client& c, Transport& transport) {
  for (;;) {
    RequestParser p;
    Error headErr = co_await readHead(c.socket, c.buf, p);
    if (headErr) co_return;
    HttpHead& req = p.head;

    if (req.method == "CONNECT") {
      // Bytes sent right behind the request stay in the client's buffer:
      // they belong to the tunnel.
      std::string target = req.target;
      if (!target.empty() && target.back() == ']') target += ":443";
      co_await handleConnect(c, target);
      co_return;
    }

    Target t;
    if (!parseAbsolute(req.target, t)) {
      co_await writeStatus(c, 400);
      co_return;
    }
    if (t.scheme != "http" && t.scheme != "https") {
      co_await writeStatus(c, 502);
      co_return;
    }
    const bool clientWantsClose = !p.keep_alive();
    // A client waiting for leave to send its body gets it from us: the body
    // is streamed upstream as it arrives.
    const std::string* expect = req.Find("Expect");
    if (!p.is_done() && req.version >= 11 && expect && equalsIgnoreCase(*expect, "100-continue")) {
      bool ok6 = co_await writeText(c.socket, std::string("HTTP/1.1 100 Continue\r\n\r\n"));
      if (!ok6) co_return;
    }
    for (const char* name : kHopByHop) req.Erase(name);
    req.Set("Host", t.authority);
    req.target = t.path;
    req.version = 11;

    Outcome outcome = co_await forward(c, transport, p, t, clientWantsClose);
    if (outcome == Outcome::kClose) co_return;
  }
}

}  // namespace core::proxy
