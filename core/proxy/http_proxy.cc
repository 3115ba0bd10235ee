// HTTP proxying of absolute-form requests. Heads are read with the codec in
// http_codec.h and rewritten; bodies pass as the bytes the parser consumed.
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>

#include <cctype>
#include <cstring>

#include "core/proxy/http_codec.h"
#include "core/proxy/http_transport.h"
#include "core/proxy/proxy.h"

namespace core::proxy {

namespace beast = boost::beast;
namespace http = boost::beast::http;
using boost::system::error_code;
using engine::Error;
using engine::runtimex::Clock;

namespace {

constexpr size_t kReadChunk = 64 * 1024;

const Error ErrBadMessage = Error::NewError("malformed HTTP message");

// Reads what is available from `src` (a Conn or a BufferedReader) into
// `buf`; 0 means the end of the stream.
template <class Src>
engine::Result<size_t> readInto(Src& src, beast::flat_buffer& buf) {
  auto mb = buf.prepare(kReadChunk);
  auto n = src.Read(static_cast<uint8_t*>(mb.data()), mb.size());
  if (n.Ok()) buf.commit(*n);
  return n;
}

// Parses one message head from `buf`, reading more from `src` as needed.
template <bool isRequest, class Src>
Error readHead(Src& src, beast::flat_buffer& buf, HeadParser<isRequest>& p) {
  while (!p.is_header_done()) {
    if (buf.size() > 0) {
      error_code ec;
      buf.consume(p.put(buf.data(), ec));
      if (p.is_header_done()) break;
      if (ec && ec != http::error::need_more) return ErrBadMessage;
    }
    auto n = readInto(src, buf);
    if (!n.Ok()) return n.Err();
    if (*n == 0) return ErrUnexpectedEOF;
  }
  return {};
}

// Relays the rest of the message whose head `p` has parsed, from `src` (via
// `buf`) to `dst`. `dstFailed` tells a failed write apart from bad input.
template <bool isRequest, class Src>
Error relayBody(Src& src, beast::flat_buffer& buf, HeadParser<isRequest>& p, Conn& dst,
                bool* dstFailed) {
  p.eager(true);
  while (!p.is_done()) {
    if (buf.size() > 0) {
      error_code ec;
      size_t n = p.put(buf.data(), ec);
      if (n > 0) {
        auto w = dst.Write(static_cast<const uint8_t*>(buf.data().data()), n);
        if (!w.Ok()) {
          *dstFailed = true;
          return w.Err();
        }
        buf.consume(n);
      }
      if (p.is_done()) break;
      if (ec && ec != http::error::need_more) return ErrBadMessage;
      if (n > 0 && buf.size() > 0) continue;
    }
    auto n = readInto(src, buf);
    if (!n.Ok()) return n.Err();
    if (*n == 0) {
      error_code ec;
      p.put_eof(ec);  // the end of a body delimited by closing
      if (ec) return ErrUnexpectedEOF;
      break;
    }
  }
  return {};
}

Error writeText(Conn& c, const std::string& text) {
  auto w = c.Write(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  return w.Ok() ? Error() : w.Err();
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
              (i > 0 && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'));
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

const char* const kHopByHop[] = {"Proxy-Connection", "Proxy-Authorization", "Connection",
                                 "Keep-Alive",       "Te",                  "Trailer",
                                 "Upgrade"};

enum class Outcome { kKeepAlive, kClose };

// Sends one prepared request upstream and relays the response to the
// client. The request's body is streamed from the client, so a stale pooled
// connection is retried on a fresh one only when nothing but the head had
// to go out.
Outcome forward(Conn& client, BufferedReader& reader, beast::flat_buffer& clientBuf,
                RequestParser& req, const Target& target, bool clientWantsClose) {
  Transport& transport = sharedTransport();
  const bool hasBody = !req.is_done();
  const bool isHead = req.head.method == "HEAD";
  const std::string reqHead = req.head.RequestText();

  for (int attempt = 0;; ++attempt) {
    auto got = transport.Get(target.scheme, target.hostport);
    if (!got.Ok()) {
      writeStatus(client, 502);
      return Outcome::kClose;
    }
    Upstream up = std::move(*got);
    beast::flat_buffer upBuf;
    if (!up.leftover.empty()) {
      auto mb = upBuf.prepare(up.leftover.size());
      std::memcpy(mb.data(), up.leftover.data(), up.leftover.size());
      upBuf.commit(up.leftover.size());
    }

    // Request: head, then the body as it arrives from the client.
    Error err = writeText(*up.conn, reqHead);
    if (!err && hasBody) {
      bool upFailed = false;
      err = relayBody(reader, clientBuf, req, *up.conn, &upFailed);
    }
    const bool retryable = up.reused && !hasBody && attempt == 0;
    if (err) {
      up.conn->Close();
      if (retryable) continue;
      writeStatus(client, 502);
      return Outcome::kClose;
    }

    // Response head, skipping interim 1xx answers.
    up.conn->SetDeadline(Clock::now() + transport.options().responseHeaderTimeout);
    std::unique_ptr<ResponseParser> res;
    for (int interim = 0; interim < 16; ++interim) {
      res = std::make_unique<ResponseParser>();
      if (isHead) res->skip(true);
      err = readHead(*up.conn, upBuf, *res);
      if (err) break;
      unsigned status = res->head.status;
      if (status < 100 || status >= 200 || status == 101) break;
    }
    up.conn->SetDeadline(std::nullopt);
    if (err) {
      up.conn->Close();
      if (retryable && upBuf.size() == 0) continue;
      writeStatus(client, 502);
      return Outcome::kClose;
    }

    const bool upstreamReusable = res->keep_alive() && !res->need_eof();
    bool clientWriteFailed = false;
    err = writeText(client, res->head.ResponseText());
    if (err) {
      clientWriteFailed = true;
    } else if (!res->is_done()) {
      err = relayBody(*up.conn, upBuf, *res, client, &clientWriteFailed);
    }
    if (err) {
      // Part of the response may be out already: only closing tells the
      // client it is incomplete.
      up.conn->Close();
      return Outcome::kClose;
    }
    if (upstreamReusable && res->is_done()) {
      auto data = upBuf.data();
      up.leftover.assign(static_cast<const char*>(data.data()), data.size());
      up.reused = false;
      transport.Put(std::move(up));
    } else {
      up.conn->Close();
    }
    if (clientWriteFailed || clientWantsClose || !res->keep_alive() || res->need_eof()) {
      return Outcome::kClose;
    }
    return Outcome::kKeepAlive;
  }
}

}  // namespace

void handleHTTP(Conn& conn, BufferedReader& reader) {
  beast::flat_buffer clientBuf;
  for (;;) {
    RequestParser p;
    if (readHead(reader, clientBuf, p)) return;
    HttpHead& req = p.head;

    if (req.method == "CONNECT") {
      // Bytes sent right behind the request belong to the tunnel.
      auto rest = clientBuf.data();
      reader.Unread(static_cast<const uint8_t*>(rest.data()), rest.size());
      clientBuf.consume(rest.size());
      std::string target = req.target;
      if (!target.empty() && target.back() == ']') target += ":443";
      handleConnect(conn, reader, target);
      return;
    }

    Target t;
    if (!parseAbsolute(req.target, t)) {
      writeStatus(conn, 400);
      return;
    }
    if (t.scheme != "http" && t.scheme != "https") {
      writeStatus(conn, 502);
      return;
    }
    const bool clientWantsClose = !p.keep_alive();
    // A client waiting for leave to send its body gets it from us: the body
    // is streamed upstream as it arrives.
    const std::string* expect = req.Find("Expect");
    if (!p.is_done() && req.version >= 11 && expect && equalsIgnoreCase(*expect, "100-continue")) {
      if (writeText(conn, "HTTP/1.1 100 Continue\r\n\r\n")) return;
    }
    for (const char* name : kHopByHop) req.Erase(name);
    req.Set("Host", t.authority);
    req.target = t.path;
    req.version = 11;

    if (forward(conn, reader, clientBuf, p, t, clientWantsClose) == Outcome::kClose) return;
  }
}

}  // namespace core::proxy
