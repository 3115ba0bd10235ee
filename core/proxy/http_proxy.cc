// HTTP proxying of absolute-form requests, with Boost.Beast doing the
// HTTP/1 parsing and serialisation synchronously over our own connections.
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <limits>

#include "core/proxy/http_transport.h"
#include "core/proxy/proxy.h"

namespace core::proxy {

namespace beast = boost::beast;
namespace http = boost::beast::http;
using boost::system::error_code;
using engine::runtimex::Clock;

namespace {

constexpr size_t kHeaderLimit = 1 << 20;
constexpr size_t kRelayChunk = 16 * 1024;

error_code toErrorCode(const engine::Error& err) {
  if (err.Is(ErrDeadline)) return make_error_code(boost::system::errc::timed_out);
  return make_error_code(boost::system::errc::io_error);
}

// A Beast SyncReadStream/SyncWriteStream over a Conn. Reads come from
// `reader` when one is given (the client side), else from the Conn.
class ConnStream {
 public:
  ConnStream(Conn& conn, BufferedReader* reader) : conn_(conn), reader_(reader) {}

  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers, error_code& ec) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      auto* p = static_cast<uint8_t*>(b.data());
      auto n = reader_ ? reader_->Read(p, b.size()) : conn_.Read(p, b.size());
      if (!n.Ok()) {
        ec = toErrorCode(n.Err());
        return 0;
      }
      if (*n == 0) {
        ec = boost::asio::error::eof;
        return 0;
      }
      ec = {};
      return *n;
    }
    ec = {};
    return 0;
  }
  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers) {
    error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  template <class ConstBufferSequence>
  size_t write_some(const ConstBufferSequence& buffers, error_code& ec) {
    size_t total = 0;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::const_buffer b = *it;
      if (b.size() == 0) continue;
      auto n = conn_.Write(static_cast<const uint8_t*>(b.data()), b.size());
      if (!n.Ok()) {
        ec = toErrorCode(n.Err());
        return total;
      }
      total += *n;
    }
    ec = {};
    return total;
  }
  template <class ConstBufferSequence>
  size_t write_some(const ConstBufferSequence& buffers) {
    error_code ec;
    size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  Conn& conn_;
  BufferedReader* reader_;
};

// Streams a message's body from `in` (whose parser has read the header) to
// `out` (whose serializer sends the header first).
template <bool isRequest, class InStream>
error_code relayBody(InStream& in, beast::flat_buffer& inBuf,
                     http::parser<isRequest, http::buffer_body>& p, ConnStream& out,
                     http::serializer<isRequest, http::buffer_body>& sr, bool* wroteSomething) {
  char buf[kRelayChunk];
  error_code ec;
  do {
    if (!p.is_done()) {
      p.get().body().data = buf;
      p.get().body().size = sizeof buf;
      http::read(in, inBuf, p, ec);
      if (ec == http::error::need_buffer) ec = {};
      if (ec) return ec;
      p.get().body().size = sizeof buf - p.get().body().size;
      p.get().body().data = buf;
      p.get().body().more = !p.is_done();
    } else {
      p.get().body().data = nullptr;
      p.get().body().size = 0;
    }
    http::write(out, sr, ec);
    if (wroteSomething) *wroteSomething = true;
    if (ec == http::error::need_buffer) ec = {};
    if (ec) return ec;
  } while (!p.is_done() && !sr.is_done());
  return {};
}

bool iequals(boost::beast::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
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
// connection is retried on a fresh one only when nothing but the header had
// to go out.
Outcome forward(Conn& client, ConnStream& clientStream, beast::flat_buffer& clientBuf,
                http::request_parser<http::buffer_body>& reqParser, const Target& target,
                bool clientWantsClose) {
  Transport& transport = sharedTransport();
  auto& req = reqParser.get();
  const bool hasBody = !reqParser.is_done();
  const bool isHead = req.method() == http::verb::head;

  for (int attempt = 0;; ++attempt) {
    auto got = transport.Get(target.scheme, target.hostport);
    if (!got.Ok()) {
      writeStatus(client, 502);
      return Outcome::kClose;
    }
    Upstream up = std::move(*got);
    ConnStream upStream(*up.conn, nullptr);
    beast::flat_buffer upBuf;
    if (!up.leftover.empty()) {
      auto mb = upBuf.prepare(up.leftover.size());
      std::memcpy(mb.data(), up.leftover.data(), up.leftover.size());
      upBuf.commit(up.leftover.size());
    }

    // Request: header, then the body as it arrives from the client.
    http::serializer<true, http::buffer_body> reqSr(req);
    error_code ec;
    if (hasBody) {
      ec = relayBody<true>(clientStream, clientBuf, reqParser, upStream, reqSr, nullptr);
    } else {
      req.body().data = nullptr;
      req.body().size = 0;
      req.body().more = false;
      http::write(upStream, reqSr, ec);
    }
    const bool retryable = up.reused && !hasBody && attempt == 0;
    if (ec) {
      up.conn->Close();
      if (retryable) continue;
      writeStatus(client, 502);
      return Outcome::kClose;
    }

    // Response header, skipping interim 1xx answers.
    up.conn->SetDeadline(Clock::now() + transport.options().responseHeaderTimeout);
    std::unique_ptr<http::response_parser<http::buffer_body>> resParser;
    for (int interim = 0; interim < 16; ++interim) {
      resParser = std::make_unique<http::response_parser<http::buffer_body>>();
      resParser->header_limit(kHeaderLimit);
      resParser->body_limit((std::numeric_limits<std::uint64_t>::max)());
      if (isHead) resParser->skip(true);
      http::read_header(upStream, upBuf, *resParser, ec);
      if (ec) break;
      unsigned status = resParser->get().result_int();
      if (status < 100 || status >= 200 || status == 101) break;
    }
    up.conn->SetDeadline(std::nullopt);
    if (ec) {
      up.conn->Close();
      if (retryable && (ec == http::error::end_of_stream || upBuf.size() == 0)) continue;
      writeStatus(client, 502);
      return Outcome::kClose;
    }

    auto& res = resParser->get();
    const bool upstreamReusable = res.keep_alive() && !resParser->need_eof();
    http::serializer<false, http::buffer_body> resSr(res);
    bool clientWriteFailed = false;
    if (isHead || resParser->is_done()) {
      if (resParser->is_done() && !isHead) {
        res.body().data = nullptr;
        res.body().size = 0;
        res.body().more = false;
        http::write(clientStream, resSr, ec);
      } else {
        http::write_header(clientStream, resSr, ec);
      }
      clientWriteFailed = static_cast<bool>(ec);
    } else {
      // Tell client-side write failures from upstream read failures.
      char buf[kRelayChunk];
      do {
        if (!resParser->is_done()) {
          res.body().data = buf;
          res.body().size = sizeof buf;
          http::read(upStream, upBuf, *resParser, ec);
          if (ec == http::error::need_buffer) ec = {};
          if (ec) break;
          res.body().size = sizeof buf - res.body().size;
          res.body().data = buf;
          res.body().more = !resParser->is_done();
        } else {
          res.body().data = nullptr;
          res.body().size = 0;
        }
        http::write(clientStream, resSr, ec);
        if (ec == http::error::need_buffer) ec = {};
        if (ec) {
          clientWriteFailed = true;
          break;
        }
      } while (!resParser->is_done() && !resSr.is_done());
    }
    if (ec) {
      // Part of the response may be out already: only closing tells the
      // client it is incomplete.
      up.conn->Close();
      return Outcome::kClose;
    }
    if (upstreamReusable && resParser->is_done()) {
      auto data = upBuf.data();
      up.leftover.assign(static_cast<const char*>(data.data()), data.size());
      up.reused = false;
      transport.Put(std::move(up));
    } else {
      up.conn->Close();
    }
    if (clientWriteFailed || clientWantsClose || !res.keep_alive() || resParser->need_eof()) {
      return Outcome::kClose;
    }
    return Outcome::kKeepAlive;
  }
}

}  // namespace

void handleHTTP(Conn& conn, BufferedReader& reader) {
  ConnStream clientStream(conn, &reader);
  beast::flat_buffer clientBuf;
  for (;;) {
    http::request_parser<http::buffer_body> p;
    p.header_limit(kHeaderLimit);
    p.body_limit((std::numeric_limits<std::uint64_t>::max)());
    error_code ec;
    http::read_header(clientStream, clientBuf, p, ec);
    if (ec) return;
    auto& req = p.get();

    if (req.method_string() == "CONNECT") {
      // Bytes sent right behind the request belong to the tunnel.
      auto rest = clientBuf.data();
      reader.Unread(static_cast<const uint8_t*>(rest.data()), rest.size());
      clientBuf.consume(rest.size());
      std::string target(req.target());
      if (!target.empty() && target.back() == ']') target += ":443";
      handleConnect(conn, reader, target);
      return;
    }

    Target t;
    if (!parseAbsolute(std::string_view(req.target().data(), req.target().size()), t)) {
      writeStatus(conn, 400);
      return;
    }
    if (t.scheme != "http" && t.scheme != "https") {
      writeStatus(conn, 502);
      return;
    }
    const bool clientWantsClose = !req.keep_alive();
    // A client waiting for leave to send its body gets it from us: the body
    // is streamed upstream as it arrives.
    if (!p.is_done() && req.version() >= 11 && iequals(req[http::field::expect], "100-continue")) {
      static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
      if (!conn.Write(reinterpret_cast<const uint8_t*>(kContinue), sizeof kContinue - 1).Ok()) return;
    }
    for (const char* name : kHopByHop) req.erase(name);
    req.set(http::field::host, t.authority);
    req.target(t.path);
    req.version(11);

    if (forward(conn, clientStream, clientBuf, p, t, clientWantsClose) == Outcome::kClose) return;
  }
}

}  // namespace core::proxy
