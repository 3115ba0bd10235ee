/*
 * Runs a real serveProxy on a loopback port and checks the bytes clients get back and the
 * addresses the tunnel is asked for. ProxyTest owns the listener, its thread and an empty tunnel;
 * a TunnelScope brings net_ up in it, and a test without one sees its dials fail. Raw protocol
 * cases go through talk(), whole client sessions through the curl program, against origins served
 * from this process. The CurrentTunnelHold tests need no proxy: they step an io_context by hand,
 * so that sessions come and go at chosen points between the dial and its answer.
 */
#include "core/proxy/proxy.h"

#include <utility>  // before Asio, which uses std::exchange

#include <gtest/gtest.h>

#include <httplib.h>
#include <atomic>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <thread>
#ifdef _WIN32
#include <windows.h>
#include <tlhelp32.h>
#else
#include <sys/wait.h>
#endif

#include "core/proxy/http_transport.h"
#include "core/proxy/tcp.h"
#include "core/proxy/test_cert.h"
#include "core/proxy/test_util.h"
#include "core/testing/test_socket.h"

namespace core::proxy {
namespace {

namespace asio = boost::asio;

using namespace std::chrono_literals;

// Makes binary replies readable when a comparison fails. The loop variable is unsigned so that
// 0xff prints as "ff"; sign-extended it would give "ffffffff" and overrun the two digits `b` has
// room for.
std::string hex(const std::string& s) {
  std::string out;
  char b[4];
  for (unsigned char c : s) {
    std::snprintf(b, sizeof b, "%02x", c);
    out += b;
  }
  return out;
}

// Connects, sends `input` (then ends its sending side when `halfClose`),
// and returns all it gets until the proxy closes, within `limit`.
// A plain client socket connected to host:port (IPv4), or testsock::kNone.
testsock::Socket connectTo(const std::string& addr) {
  std::string host, port;
  // An address without a port gives kNone here, before any socket is opened. What follows takes a
  // numeric port and an IPv4 literal, as names are not resolved.
  if (!engine::model::SplitHostPort(addr, &host, &port)) return testsock::kNone;
  testsock::Socket fd = testsock::open(SOCK_STREAM);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
  inet_pton(AF_INET, host.c_str(), &sa.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    testsock::close(fd);
    return testsock::kNone;
  }
  return fd;
}

// With `halfClose` the proxy reads end of input right behind `input`, so a truncated request fails
// at once instead of waiting for the rest. `closed` tells a proper end of the stream (recv gives
// 0) from a time-out or a reset (negative), which `out` alone would not show.
std::string talk(const std::string& addr, const std::string& input, bool halfClose = true,
                 bool* closed = nullptr, std::chrono::milliseconds limit = 5000ms) {
  testsock::Socket fd = connectTo(addr);
  EXPECT_NE(fd, testsock::kNone);
  if (!input.empty())
    EXPECT_EQ(testsock::send(fd, input.data(), input.size()), static_cast<long>(input.size()));
  if (halfClose) ::shutdown(fd, testsock::kShutWrite);
  // The limit applies to each recv by itself, so a reply that trickles in may take longer
  // altogether.
  testsock::setReceiveTimeout(fd, limit);
  std::string out;
  char buf[4096];
  bool ended = false;
  for (;;) {
    long n = testsock::recv(fd, buf, sizeof buf);
    if (n == 0) ended = true;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  if (closed) *closed = ended;
  testsock::close(fd);
  return out;
}

struct CurlResult {
  // Stays -1 when the command could not be started; on POSIX also when it was ended by a signal.
  int code = -1;
  std::string out;
};

#ifdef _WIN32
constexpr const char* kDevNull = "NUL";
#else
constexpr const char* kDevNull = "/dev/null";
#endif

CurlResult curl(std::string args) {
#ifdef _WIN32
  // Windows' shell takes double quotes only, and has no /dev/null.
  for (char& c : args) c = c == '\'' ? '"' : c;
  // Ends because the replacement does not contain the text searched for; 9 is the length of
  // "/dev/null".
  for (size_t at; (at = args.find("/dev/null")) != std::string::npos;)
    args.replace(at, 9, kDevNull);
#endif
  // The empty --noproxy overrides a NO_PROXY setting in the environment, which could otherwise
  // send loopback requests past the proxy. Standard error is dropped, so `out` holds only the body
  // and what -w prints.
  std::string cmd = "curl -sS --max-time 15 --noproxy \"\" " + args + " 2>" + kDevNull;
  CurlResult r;
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) r.out.append(buf, n);
  int status = pclose(f);
#ifdef _WIN32
  // Here pclose gives the exit code itself; elsewhere it gives a wait status that has to be
  // unpacked.
  r.code = status;
#else
  // Exit code 7 comes as status 0x700 and is unpacked to 7.
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#endif
  return r;
}

// Windows has had curl.exe since Windows 10 1803; Wine has none.
bool haveCurl() {
  // The shell command runs once per process; later calls reuse the answer.
  static const bool have = [] {
    std::string cmd = std::string("curl --version >") + kDevNull + " 2>" + kDevNull;
    return std::system(cmd.c_str()) == 0;
  }();
  return have;
}

// A local HTTP origin on loopback.
class Origin {
 public:
  // `proxy`: whose pooled keep-alive connections to close before stopping.
  explicit Origin(Listener* proxy = nullptr) : proxy_(proxy) {
    srv_.Get("/hello", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("hello from origin", "text/plain");
    });
    srv_.Get("/headers", [](const httplib::Request& req, httplib::Response& res) {
      std::string body;
      // One "Name: value" line per header as the origin received it, so a test can search the body
      // for what the proxy dropped or kept.
      for (const auto& [k, v] : req.headers) body += k + ": " + v + "\n";
      res.set_content(body, "text/plain");
    });
    srv_.Get("/port", [](const httplib::Request& req, httplib::Response& res) {
      // The source port of the connection the request came over. The same port for two requests
      // means that the proxy used one upstream connection for both.
      res.set_content(std::to_string(req.remote_port), "text/plain");
    });
    srv_.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.body, "application/octet-stream");
    });
    srv_.Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider(
          "application/octet-stream", [](size_t offset, httplib::DataSink& sink) {
            // The provider is called with a growing offset. 4 MiB in blocks of 64 KiB makes 64
            // writes; the call at offset 4194304 ends the body.
            if (offset >= kBig) {
              sink.done();
              return true;
            }
            // Each block has its own letter: offset 65536 gives 'b', and after 'z' it starts again
            // at 'a'.
            std::string block(64 * 1024, static_cast<char>('a' + (offset / 65536) % 26));
            return sink.write(block.data(), block.size());
          });
    });
    // Binding happens on the constructor's thread, so port() is valid as soon as the object
    // exists.
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    // Waits up to a second (500 times 2 ms). A stop() that came before the server was running
    // would have nothing to stop, and the join in the destructor would then hang.
    for (int i = 0; i < 500 && !srv_.is_running(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ~Origin() {
    // Pooled keep-alive connections would hold the server's stop.
    if (proxy_) proxy_->CloseIdleConnections();
    // The order matters: listen_after_bind() returns only after the stop, and the join waits for
    // that.
    srv_.stop();
    thread_.join();
  }
  int port() const { return port_; }
  // Adds a handler; before the first request.
  void Get(const std::string& path, httplib::Server::Handler h) { srv_.Get(path, std::move(h)); }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  static constexpr size_t kBig = 4 * 1024 * 1024;

 private:
  // Not owned, and may be null: the idle connections are then left alone. It must outlive the
  // origin, as the fixture's listener does.
  Listener* proxy_;
  httplib::Server srv_;
  int port_ = 0;
  std::thread thread_;
};

// Each test gets a fresh proxy on a port the system picks, so tests share neither pooled
// connections nor the record of dials.
class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto l = listenTcp("127.0.0.1:0");
    ASSERT_TRUE(l.Ok()) << l.Err().Text();
    listener_ = std::move(*l);
    addr_ = listener_->Addr();
    accept_ = std::thread(
        [this] { serveProxy(*listener_, tunnel_, std::make_shared<Transport>(tunnel_)); });
  }
  void TearDown() override {
    // Closing ends the accept loop and the open clients; serveProxy then runs out of work and the
    // join returns. The fixture's members are destroyed after that, so the loop never sees them
    // gone.
    listener_->Close();
    accept_.join();
  }
  std::string proxyUrl() const { return "http://" + addr_; }

  // Empty until a test puts net_ into it. It has to outlive the loop, which holds a reference to
  // it.
  CurrentTunnel tunnel_;
  std::shared_ptr<LoopbackNet> net_ = std::make_shared<LoopbackNet>();
  std::unique_ptr<Listener> listener_;
  std::string addr_;
  std::thread accept_;
};

TEST_F(ProxyTest, CurlThroughEveryProxyMode) {
  if (!haveCurl()) GTEST_SKIP() << "no curl program here";
  Origin origin(listener_.get());
  // Declared after the origin, so the tunnel goes down first when the test ends and the origin
  // stops afterwards.
  TunnelScope up(tunnel_, net_);
  const std::string port = std::to_string(origin.port());
  struct Case {
    const char* name;
    std::string args;
    std::string dialed;  // what the tunnel was asked for ("" when pooled)
  };
  // With --socks5-hostname curl leaves the name to the proxy, so the tunnel must be asked for
  // "localhost" and not for an address. The order counts too: only the absolute form uses the
  // pool, and no case before it has left a connection there, so each case costs exactly one dial.
  const std::vector<Case> cases = {
      {"socks5 with the name resolved through the tunnel",
       "--socks5-hostname " + addr_ + " http://localhost:" + port + "/hello", "localhost:" + port},
      {"socks5 with an IPv4 address", "--socks5 " + addr_ + " " + origin.url("/hello"),
       "127.0.0.1:" + port},
      {"http absolute form", "--proxy " + proxyUrl() + " " + origin.url("/hello"),
       "127.0.0.1:" + port},
      {"http CONNECT", "-p --proxy " + proxyUrl() + " " + origin.url("/hello"),
       "127.0.0.1:" + port},
  };
  for (const auto& c : cases) {
    size_t before = net_->Dialed().size();
    CurlResult r = curl(c.args);
    EXPECT_EQ(r.code, 0) << c.name;
    EXPECT_EQ(r.out, "hello from origin") << c.name;
    auto dialed = net_->Dialed();
    ASSERT_EQ(dialed.size(), before + 1) << c.name;
    EXPECT_EQ(dialed.back(), c.dialed) << c.name;
  }
}

TEST_F(ProxyTest, HttpForwardingDropsHopByHopHeadersAndSetsHost) {
  if (!haveCurl()) GTEST_SKIP() << "no curl program here";
  Origin origin(listener_.get());
  TunnelScope up(tunnel_, net_);
  // The first seven headers concern a single hop and must stop at the proxy; X-Keep-Me shows that
  // an ordinary header still gets through.
  CurlResult r =
      curl("--proxy " + proxyUrl() + " -H 'Proxy-Authorization: Basic dTpw' " +
           "-H 'Proxy-Connection: keep-alive' -H 'Keep-Alive: timeout=5' -H 'Te: trailers' " +
           "-H 'Trailer: X-T' -H 'Upgrade: h2c' -H 'Connection: Upgrade' -H 'X-Keep-Me: yes' " +
           origin.url("/headers"));
  ASSERT_EQ(r.code, 0);
  // Searched for as plain text in the echoed headers, so "Connection" would also catch
  // "Proxy-Connection". "Te:" has its colon so that it matches the header's name alone.
  for (const char* gone : {"Proxy-Authorization", "Proxy-Connection", "Keep-Alive",
                           "Te:", "Trailer", "Upgrade", "Connection"}) {
    EXPECT_EQ(r.out.find(gone), std::string::npos) << gone << " reached the origin:\n" << r.out;
  }
  EXPECT_NE(r.out.find("X-Keep-Me: yes"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Host: 127.0.0.1:" + std::to_string(origin.port())), std::string::npos)
      << r.out;
}

TEST_F(ProxyTest, KeepAliveToClientAndPooledUpstream) {
  if (!haveCurl()) GTEST_SKIP() << "no curl program here";
  Origin origin(listener_.get());
  TunnelScope up(tunnel_, net_);
  // Two requests in one curl run: the second reuses curl's connection to
  // the proxy (no new connect) and the proxy's idle upstream connection
  // (same source port at the origin).
  CurlResult r = curl("--proxy " + proxyUrl() +
                      " -H 'Proxy-Connection: keep-alive' -w ' %{num_connects}\\n' " +
                      origin.url("/port") + " " + origin.url("/port"));
  ASSERT_EQ(r.code, 0);
  int p1 = 0, p2 = 0, c1 = -1, c2 = -1;
  // All four numbers must be read; a failed request, whose body is not a port, is caught here and
  // not in the comparisons below.
  ASSERT_EQ(std::sscanf(r.out.c_str(), "%d %d\n%d %d", &p1, &c1, &p2, &c2), 4) << r.out;
  EXPECT_EQ(c1, 1);
  EXPECT_EQ(c2, 0) << "client connection not kept alive";
  EXPECT_EQ(p1, p2) << "upstream connection not reused";
  EXPECT_EQ(net_->Dialed().size(), 1u);
}

// The response-header time-out ends a read on the upstream stream with the
// deadline error: a reused connection that timed out is not retried on a
// fresh one (the origin had the request, the client has waited), whereas a
// stale pooled one would be.
TEST_F(ProxyTest, ResponseHeaderTimeoutIsTheDeadlineError) {
  if (!haveCurl()) GTEST_SKIP() << "no curl program here";
  Origin origin(listener_.get());
  // Atomic because the handler counts on a thread of the origin's server while the test reads it
  // here.
  std::atomic<int> slowRequests{0};
  origin.Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
    ++slowRequests;
    // Five times the 300 ms time-out set below, so the header cannot arrive in time even on a slow
    // machine.
    std::this_thread::sleep_for(1500ms);
    res.set_content("late", "text/plain");
  });
  TunnelScope up(tunnel_, net_);
  TransportOptions o;
  o.responseHeaderTimeout = 300ms;
  // Set before curl starts, so that both requests run under the short time-out.
  listener_->SetTransportOptions(o);
  // The second request goes over the pooled connection of the first.
  CurlResult r = curl("--proxy " + proxyUrl() + " -o /dev/null -w '%{http_code}\\n' " +
                      origin.url("/hello") + " " + origin.url("/slow"));
  // /hello succeeds and leaves its connection in the pool; /slow times out on it and gives the
  // client a 502.
  EXPECT_EQ(r.out, "200\n502\n");
  // A retry would make this 2.
  EXPECT_EQ(slowRequests.load(), 1);
  // One dial for two requests shows that /slow did go over the pooled connection, the case in
  // which a retry would be possible.
  EXPECT_EQ(net_->Dialed().size(), 1u);
}

TEST_F(ProxyTest, BodiesPassBothWays) {
  if (!haveCurl()) GTEST_SKIP() << "no curl program here";
  Origin origin(listener_.get());
  TunnelScope up(tunnel_, net_);
  struct Case {
    const char* name;
    std::string args;
    std::string want;
  };
  // The upload cases get their own body back from /echo. The download discards 4 MiB and compares
  // curl's byte count, 4194304. HEAD must end although the origin's answer names a length and no
  // body follows.
  const std::vector<Case> cases = {
      {"content-length upload", "-d 'payload=1&x=2' " + origin.url("/echo"), "payload=1&x=2"},
      {"chunked upload",
       "-H 'Transfer-Encoding: chunked' -d 'chunked-payload' " + origin.url("/echo"),
       "chunked-payload"},
      {"upload after 100 Continue",
       "-H 'Expect: 100-continue' -d 'waited for leave' " + origin.url("/echo"),
       "waited for leave"},
      {"chunked download", "-o /dev/null -w '%{size_download}' " + origin.url("/big"),
       std::to_string(Origin::kBig)},
      {"head", "-I -o /dev/null -w '%{http_code}' " + origin.url("/hello"), "200"},
  };
  for (const auto& c : cases) {
    CurlResult r = curl("--proxy " + proxyUrl() + " " + c.args);
    EXPECT_EQ(r.code, 0) << c.name;
    EXPECT_EQ(r.out, c.want) << c.name;
  }
}

// A listening socket on 127.0.0.1 whose first connection is served by
// `serve(fd)` on a thread of its own.
class OneShotServer {
 public:
  explicit OneShotServer(std::function<void(testsock::Socket)> serve) {
    fd_ = testsock::open(SOCK_STREAM);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    testsock::Length len = sizeof sa;
    // The port in `sa` is zero, so the system picks one. Listening starts before the thread does,
    // so a client can connect at once and wait in the backlog. On failure no thread is started and
    // the port stays 0.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), len) != 0 || ::listen(fd_, 4) != 0) return;
    // Overwrites `sa` with the address really bound, the only way to learn the port.
    getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this, serve = std::move(serve)] {
      // On Linux this time-out also covers accept(), so the join in the destructor ends even if
      // nobody connects.
      testsock::setReceiveTimeout(fd_, 5s);
      testsock::Socket c = ::accept(fd_, nullptr, nullptr);
      if (c == testsock::kNone) return;
      testsock::setReceiveTimeout(c, 5s);
      // Returning from `serve` closes the connection, which is what ends a response that has no
      // length.
      serve(c);
      testsock::close(c);
    });
  }
  ~OneShotServer() {
    // The thread uses fd_ until it ends, so the join comes before the close. It is not joinable if
    // the constructor gave up early.
    if (thread_.joinable()) thread_.join();
    testsock::close(fd_);
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  testsock::Socket fd_ = testsock::kNone;
  int port_ = 0;
  std::thread thread_;
};

// An origin that answers HTTP/1.0 with a body delimited by closing.
TEST_F(ProxyTest, CloseDelimitedResponse) {
  if (!haveCurl()) GTEST_SKIP() << "no curl program here";
  OneShotServer origin([](testsock::Socket fd) {
    // Read the whole request first: closing with unread bytes would reset
    // the connection instead of ending it.
    std::string req;
    char buf[4096];
    // A GET has no body, so the blank line is its end. A time-out or an early close leaves the
    // loop as well.
    while (req.find("\r\n\r\n") == std::string::npos) {
      long n = testsock::recv(fd, buf, sizeof buf);
      if (n <= 0) break;
      req.append(buf, static_cast<size_t>(n));
    }
    // Neither a Content-Length nor chunks: the proxy can find the end of this body only by the
    // origin closing.
    std::string resp = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nuntil the end";
    (void)testsock::send(fd, resp.data(), resp.size());
  });
  TunnelScope up(tunnel_, net_);
  CurlResult r = curl("--proxy " + proxyUrl() + " http://" + origin.Addr() + "/x");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "until the end");
}

// No TunnelScope here, so whatever gets as far as a dial fails. The three protocols each report
// that in their own form.
TEST_F(ProxyTest, RefusalsWhileNoTunnelIsUp) {
  const std::string k502 =
      "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  const std::string k400 =
      "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  struct Case {
    const char* name;
    std::string input;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"socks5 connect", std::string("\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x01\x00\x50", 13),
       std::string("\x05\x00\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00", 12)},
      {"CONNECT", "CONNECT 127.0.0.1:9 HTTP/1.1\r\nHost: 127.0.0.1:9\r\n\r\n", k502},
      {"absolute form", "GET http://127.0.0.1:9/ HTTP/1.1\r\nHost: 127.0.0.1:9\r\n\r\n", k502},
      {"bare path", "GET /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", k400},
      {"unsupported scheme", "GET ftp://127.0.0.1/x HTTP/1.1\r\nHost: x\r\n\r\n", k502},
  };
  for (const auto& c : cases) {
    bool closed = false;
    // The whole reply is compared, so a stray byte before or behind it fails the case.
    EXPECT_EQ(hex(talk(addr_, c.input, true, &closed)), hex(c.want)) << c.name;
    EXPECT_TRUE(closed) << c.name;
  }
}

// A network handle that answers every dial with an error naming it.
class NamingNet final : public TunnelNet {
 public:
  void AsyncDial(Executor ex, std::string_view, std::string_view address,
                 engine::runtimex::Clock::duration, DialHandler done) override {
    // The answer is posted, not given inside AsyncDial, so the caller never has its handler run
    // before the call returns. The address is copied because the view may be void by then.
    asio::post(ex, [done = std::move(done), a = std::string(address)] {
      done(engine::Error::NewError("reached " + a), nullptr);
    });
  }
  engine::Result<std::vector<std::string>> LookupHost(const engine::runtimex::Context&,
                                                      std::string_view) override {
    return engine::Error::NewError("no lookups");
  }
};

// While no tunnel is ready (none is up, or the session holds it), a dial
// waits for one for the hold time; nothing else is ever dialled.
TEST(CurrentTunnelHold, DialsWaitForATunnelThenFail) {
  asio::io_context io;
  auto net = std::make_shared<NamingNet>();
  struct Dial {
    bool done = false;
    int calls = 0;
    std::string err;
  };
  // The handler keeps a reference to `d`, so it must live until the dial is answered. The calls
  // are counted because one answer too many is as wrong as none.
  auto dial = [&](CurrentTunnel& t, Dial& d) {
    t.AsyncDial(io.get_executor(), "tcp", "files.test:80", 5s,
                [&d](engine::Error e, std::unique_ptr<Stream>) {
                  d.done = true;
                  d.calls++;
                  d.err = e.Text();
                });
  };
  auto runUntil = [&](const Dial& d, std::chrono::milliseconds limit) {
    // A steady clock bounds the wait; io is run in steps of 10 ms so that `done` is looked at in
    // between.
    const auto end = std::chrono::steady_clock::now() + limit;
    io.restart();
    while (!d.done && std::chrono::steady_clock::now() < end) io.run_one_for(10ms);
  };
  // `storedBefore` and `heldBefore` set the state before the dial; `meanwhile` is what happens
  // once the dial has been seen waiting.
  struct Case {
    const char* name;
    std::chrono::milliseconds hold;
    bool storedBefore, heldBefore;
    std::function<void(CurrentTunnel&)> meanwhile;  // null: nothing comes
    std::string want;
  };
  // Two cases store `net` after the dial. The first is let through; in the third the session still
  // holds the tunnel, so the new handle does not help and the dial fails after 300 ms. The 10 s
  // holds are never used up: the event comes after about 50 ms.
  const std::vector<Case> cases = {
      {"a tunnel comes", 10s, false, false, [&](CurrentTunnel& t) { t.Store(net); },
       "reached files.test:80"},
      {"the session releases its hold", 10s, true, true, [](CurrentTunnel& t) { t.Hold(false); },
       "reached files.test:80"},
      {"a held tunnel stored again stays held", 300ms, true, true,
       [&](CurrentTunnel& t) { t.Store(net); }, "tunnel not ready"},
      {"nothing within the hold", 300ms, false, false, nullptr, "tunnel not ready"},
      {"no hold", 0ms, false, false, nullptr, "tunnel not ready"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CurrentTunnel t;
    t.SetHoldTime(c.hold);
    if (c.storedBefore) t.Store(net);
    if (c.heldBefore) t.Hold(true);
    Dial d;
    const auto start = std::chrono::steady_clock::now();
    dial(t, d);
    if (c.hold > 0ms) {
      // Still unanswered after 50 ms, well inside the shortest hold of 300 ms: the dial waits and
      // was not refused at once.
      runUntil(d, 50ms);
      EXPECT_FALSE(d.done) << "did not wait";
    }
    if (c.meanwhile) c.meanwhile(t);
    runUntil(d, 5s);
    EXPECT_EQ(d.err, c.want);
    // Failing early would be wrong too: the hold must have passed in full.
    if (c.want == "tunnel not ready") EXPECT_GE(std::chrono::steady_clock::now() - start, c.hold);
    // Once only, whatever comes later.
    t.Hold(false);
    // With a usable tunnel now in place, a waiter left behind would dial again and raise the count
    // to 2.
    t.Store(net);
    io.restart();
    io.poll();
    EXPECT_EQ(d.calls, 1);
  }
}

// A handle whose dials wait until the test fails them, as a session's
// stack does when it closes.
class StallingNet final : public TunnelNet {
 public:
  void AsyncDial(Executor ex, std::string_view, std::string_view, engine::runtimex::Clock::duration,
                 DialHandler done) override {
    // Nothing is answered here; the handler is kept with its executor until FailAll.
    pending_.emplace_back(ex, std::move(done));
  }
  engine::Result<std::vector<std::string>> LookupHost(const engine::runtimex::Context&,
                                                      std::string_view) override {
    return engine::Error::NewError("no lookups");
  }
  void FailAll(const std::string& why) {
    for (auto& [ex, done] : pending_) {
      // Posted to each dial's own executor, so the handlers run when the test next polls io and
      // not inside FailAll.
      asio::post(ex,
                 [done = std::move(done), why] { done(engine::Error::NewError(why), nullptr); });
    }
    pending_.clear();
  }

 private:
  std::vector<std::pair<Executor, DialHandler>> pending_;
};

// A dial whose session ends under it (its handle is taken out, then the
// stack fails the dial) goes to the next session within the hold; what the
// current handle fails stays failed.
TEST(CurrentTunnelHold, ADialTheSessionEndsUnderGoesToTheNext) {
  // `sessionEnds` decides whether the handle is taken out before it fails the dial, the one thing
  // that separates a session's end from an ordinary dial error.
  struct Case {
    const char* name;
    std::chrono::milliseconds hold;
    bool sessionEnds;
    std::string want;
  } cases[] = {
      {"the session ends", 10s, true, "reached files.test:80"},
      {"the session ends, no hold", 0ms, true, "stack closed"},
      {"the current handle fails it", 10s, false, "stack closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    CurrentTunnel t;
    t.SetHoldTime(c.hold);
    auto first = std::make_shared<StallingNet>();
    t.Store(first);
    int calls = 0;
    std::string err;
    t.AsyncDial(io.get_executor(), "tcp", "files.test:80", 5s,
                [&](engine::Error e, std::unique_ptr<Stream>) {
                  calls++;
                  err = e.Text();
                });
    // Lets the dial get as far as `first`, which now has it pending.
    io.poll();
    // Must come before FailAll: a dial that fails while its handle is still the current one is a
    // plain failure and is not moved on.
    if (c.sessionEnds) t.Clear(first);
    first->FailAll("stack closed");
    io.restart();
    // Delivers the failure. Without a hold, or with the handle still current, the caller has its
    // answer now; otherwise the dial waits for the next session.
    io.poll();
    // Stored in all cases: the two that have already failed must not be answered a second time
    // through it.
    t.Store(std::make_shared<NamingNet>());
    for (int i = 0; i < 100 && calls == 0; i++) {
      io.restart();
      io.run_one_for(10ms);
    }
    EXPECT_EQ(err, c.want);
    EXPECT_EQ(calls, 1);
  }
}

TEST_F(ProxyTest, Socks5Negotiation) {
  TunnelScope up(tunnel_, net_);
  // The proxy's answer to a greeting. The lengths are given throughout because a literal's NUL
  // bytes would otherwise end the string.
  const std::string ok = std::string("\x05\x00", 2);
  struct Case {
    const char* name;
    std::string input;
    std::string want;
    std::string dialed;  // "" when no dial is expected
  };
  // BIND, UDP and the unknown type stop at the address type byte: the proxy refuses without
  // reading an address, so nothing is left unread when it closes. The IPv6 input is 20 01 0d b8,
  // ten zeros and 00 01, then port 01 bb, which is 443. The truncated name announces 9 bytes and
  // sends 5, so the end of input cuts it off after the greeting was answered.
  const std::vector<Case> cases = {
      {"only user/password offered still gets no-auth",
       std::string("\x05\x01\x02\x05\x01\x00\x01\x7f\x00\x00\x01\x00\x01", 13),
       ok + std::string("\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00", 10), "127.0.0.1:1"},
      {"BIND unsupported", std::string("\x05\x01\x00\x05\x02\x00\x01", 7),
       ok + std::string("\x05\x07\x00\x01\x00\x00\x00\x00\x00\x00", 10), ""},
      {"UDP ASSOCIATE unsupported", std::string("\x05\x01\x00\x05\x03\x00\x01", 7),
       ok + std::string("\x05\x07\x00\x01\x00\x00\x00\x00\x00\x00", 10), ""},
      {"unknown address type", std::string("\x05\x01\x00\x05\x01\x00\x09", 7),
       ok + std::string("\x05\x08\x00\x01\x00\x00\x00\x00\x00\x00", 10), ""},
      {"ipv6 destination in brackets",
       std::string("\x05\x01\x00\x05\x01\x00\x04", 7) + std::string("\x20\x01\x0d\xb8", 4) +
           std::string(10, '\0') + std::string("\x00\x01\x01\xbb", 4),
       ok + std::string("\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00", 10), "[2001:db8::1]:443"},
      {"truncated greeting", std::string("\x05", 1), "", ""},
      {"truncated methods", std::string("\x05\x03\x00", 3), "", ""},
      {"truncated request", std::string("\x05\x01\x00\x05\x01\x00\x01\x7f\x00", 9), ok, ""},
      {"truncated name", std::string("\x05\x01\x00\x05\x01\x00\x03\x09local", 13), ok, ""},
  };
  for (const auto& c : cases) {
    size_t before = net_->Dialed().size();
    bool closed = false;
    EXPECT_EQ(hex(talk(addr_, c.input, true, &closed)), hex(c.want)) << c.name;
    EXPECT_TRUE(closed) << c.name;
    auto dialed = net_->Dialed();
    if (c.dialed.empty()) {
      // A refused or unfinished request must not reach the tunnel at all.
      EXPECT_EQ(dialed.size(), before) << c.name;
    } else {
      ASSERT_EQ(dialed.size(), before + 1) << c.name;
      EXPECT_EQ(dialed.back(), c.dialed) << c.name;
    }
  }
}

TEST_F(ProxyTest, BadClientInputClosesWithoutReply) {
  TunnelScope up(tunnel_, net_);
  // None of these begins with 05, so all that send anything are taken for HTTP and fail in its
  // parser. Empty input ends before a protocol is chosen.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"socks4", std::string("\x04\x01\x00\x50\x7f\x00\x00\x01user\x00", 13)},
      {"tls hello on the plain port",
       std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11)},
      {"truncated request line", "GET http://127.0.0.1:1/ HTT"},
      {"garbage header", "GET http://127.0.0.1:1/ HTTP/1.1\r\nno colon here\r\n\r\n"},
      {"nothing at all", ""},
  };
  for (const auto& [name, input] : cases) {
    bool closed = false;
    EXPECT_EQ(talk(addr_, input, true, &closed), "") << name;
    EXPECT_TRUE(closed) << name;
  }
  // Two of the inputs name a valid target in their first line; even so, nothing may be dialled
  // before the whole header has parsed.
  EXPECT_TRUE(net_->Dialed().empty());
}

TEST_F(ProxyTest, ConnectRelaysBytesSentBehindTheRequest) {
  Origin origin(listener_.get());
  TunnelScope up(tunnel_, net_);
  std::string target = "127.0.0.1:" + std::to_string(origin.port());
  // The inner request is sent in one go with the CONNECT, so the proxy has it in its buffer before
  // the dial. The client may not half-close here: that would end the upward copy, and with it the
  // relay, before the answer came. "Connection: close" makes the origin end it instead.
  std::string out =
      talk(addr_,
           "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n" +
               "GET /hello HTTP/1.1\r\nHost: " + target + "\r\nConnection: close\r\n\r\n",
           /*halfClose=*/false);
  const std::string established = "HTTP/1.1 200 Connection Established\r\n\r\n";
  ASSERT_EQ(out.substr(0, established.size()), established);
  EXPECT_NE(out.find("HTTP/1.1 200 OK"), std::string::npos) << out;
  // The proxy's own reply comes first and the origin's body last; 17 is the length of "hello from
  // origin".
  EXPECT_EQ(out.substr(out.size() - 17), "hello from origin");
}

TEST_F(ProxyTest, ConnectWithoutPortDialsPort443) {
  TunnelScope up(tunnel_, net_);
  std::string out = talk(addr_, "CONNECT localhost HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_EQ(out.substr(0, 12), "HTTP/1.1 502");  // nothing listens on 443 here
  ASSERT_FALSE(net_->Dialed().empty());
  // The name goes to the tunnel unresolved, with the default port added.
  EXPECT_EQ(net_->Dialed().back(), "localhost:443");
}

TEST_F(ProxyTest, StalledClientDoesNotBlockOthers) {
  if (!haveCurl()) GTEST_SKIP() << "no curl program here";
  Origin origin(listener_.get());
  TunnelScope up(tunnel_, net_);
  testsock::Socket stalled = connectTo(addr_);
  ASSERT_NE(stalled, testsock::kNone);
  // One byte picks SOCKS5 and leaves its handler waiting for the method count. The negotiation
  // deadline of 30 s is longer than curl's 15 s limit, so this client stays stalled throughout.
  ASSERT_EQ(testsock::send(stalled, "\x05", 1), 1);
  CurlResult r = curl("--socks5 " + addr_ + " " + origin.url("/hello"));
  EXPECT_EQ(r.out, "hello from origin");
  testsock::close(stalled);
}

// "https" absolute-form targets: the proxy runs TLS to the origin and
// checks its certificate.
TEST_F(ProxyTest, HttpsAbsoluteFormVerifiesTheOrigin) {
  namespace fs = std::filesystem;
  // A random suffix keeps test runs at the same time out of each other's directory.
  fs::path dir =
      fs::temp_directory_path() / ("velmora-proxy-tls-" + std::to_string(std::random_device{}()));
  fs::create_directories(dir);
  // Both names the cases connect by must be in the certificate, or the check of the host would
  // fail even with the certificate trusted.
  const TestCert made = selfSignedCert("localhost", {"localhost", "127.0.0.1"});
  ASSERT_FALSE(made.certPem.empty());
  std::string cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
  // Each stream is a temporary and is flushed and closed at the end of its statement, so the
  // server below reads complete files. Binary mode keeps the line ends as they are.
  std::ofstream(cert, std::ios::binary) << made.certPem;
  std::ofstream(key, std::ios::binary) << made.keyPem;
  {
    httplib::SSLServer srv(cert.c_str(), key.c_str());
    srv.Get("/hello", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("secure hello", "text/plain");
    });
    int port = srv.bind_to_any_port("127.0.0.1");
    std::thread t([&] { srv.listen_after_bind(); });
    for (int i = 0; i < 500 && !srv.is_running(); ++i) std::this_thread::sleep_for(2ms);
    TunnelScope up(tunnel_, net_);
    struct Case {
      const char* name;
      std::string caFile;
      std::string host;
      std::string wantStart;
    };
    // The certificate is self-signed, so it serves as its own trust anchor when named as caFile.
    // With no caFile only the system's anchors count, and the client is told 502.
    const std::vector<Case> cases = {
        {"trusted", cert, "127.0.0.1", "HTTP/1.1 200 OK"},
        {"trusted by name", cert, "localhost", "HTTP/1.1 200 OK"},
        {"untrusted certificate", "", "127.0.0.1", "HTTP/1.1 502 Bad Gateway"},
    };
    for (const auto& c : cases) {
      TransportOptions o;
      o.caFile = c.caFile;
      // The last case has the first one's host and port, so it needs options of its own: it must
      // be checked afresh, not served over what the trusted case set up.
      listener_->SetTransportOptions(o);
      std::string target = c.host + ":" + std::to_string(port);
      std::string out = talk(addr_, "GET https://" + target + "/hello HTTP/1.1\r\nHost: " + target +
                                        "\r\nConnection: close\r\n\r\n");
      EXPECT_EQ(out.substr(0, c.wantStart.size()), c.wantStart) << c.name << ": " << out;
      if (c.wantStart.find("200") != std::string::npos) {
        // On success the body must have come through as well; 12 is the length of "secure hello".
        EXPECT_EQ(out.substr(out.size() - 12), "secure hello") << c.name;
      }
    }
    srv.stop();
    t.join();
  }
  fs::remove_all(dir);
}

// Gives -1 when the count cannot be read.
int threadCount() {
#ifdef _WIN32
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snap == INVALID_HANDLE_VALUE) return -1;
  int n = 0;
  THREADENTRY32 t{};
  // Thread32First fails unless the structure's size is filled in first.
  t.dwSize = sizeof t;
  for (BOOL ok = Thread32First(snap, &t); ok; ok = Thread32Next(snap, &t)) {
    // The snapshot holds the threads of the whole system, so other processes' are skipped.
    if (t.th32OwnerProcessID == GetCurrentProcessId()) n++;
  }
  CloseHandle(snap);
  return n;
#endif
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The line reads "Threads:", a tab and the number; stoi skips the tab left after the 8
    // characters are cut.
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

// An echo server on an event loop of its own (one thread however many
// connections it has).
class EchoOrigin {
 public:
  EchoOrigin() {
    // The acceptor is made on the loop's thread. Addr() reads port_ on the test's thread
    // afterwards, so Run must have finished the function by then.
    loop_.Run([this] {
      acceptor_ = std::make_unique<asio::ip::tcp::acceptor>(
          loop_.Context(), asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      port_ = acceptor_->local_endpoint().port();
      asio::co_spawn(loop_.Context(), acceptLoop(), asio::detached);
    });
  }
  ~EchoOrigin() {
    loop_.Run([this] {
      boost::system::error_code ec;
      acceptor_->close(ec);
      // Closing makes each pending read fail, and that echo then takes itself out of open_. This
      // happens when the coroutine resumes later, not inside close(), so the set does not change
      // during the loop.
      for (auto* s : open_) s->close(ec);
    });
    // Everything of the loop is touched on the loop only.
    loop_.Run([this] { acceptor_.reset(); });
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  asio::awaitable<void> acceptLoop() {
    for (;;) {
      boost::system::error_code ec;
      auto s = co_await acceptor_->async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      // Each connection is a coroutine on the same loop, so the origin adds no threads to those
      // the test counts.
      asio::co_spawn(loop_.Context(), echo(std::move(s)), asio::detached);
    }
  }
  asio::awaitable<void> echo(asio::ip::tcp::socket s) {
    // `s` lives in the coroutine's frame, so its address holds until the echo ends, and it is
    // erased just before that.
    open_.insert(&s);
    char buf[4096];
    for (;;) {
      boost::system::error_code ec;
      size_t n = co_await s.async_read_some(asio::buffer(buf),
                                            asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      co_await asio::async_write(s, asio::buffer(buf, n),
                                 asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
    }
    open_.erase(&s);
  }

  // Declared first and so destroyed last: the acceptor and the sockets belong to its context.
  LoopThread loop_;
  std::unique_ptr<asio::ip::tcp::acceptor> acceptor_;
  uint16_t port_ = 0;
  std::set<asio::ip::tcp::socket*> open_;
};

// Every client and relay runs on the proxy's one event loop: many open
// relays add no thread.
TEST_F(ProxyTest, RelaysAddNoThreads) {
  EchoOrigin origin;
  TunnelScope up(tunnel_, net_);
  std::string host, port;
  ASSERT_TRUE(engine::model::SplitHostPort(origin.Addr(), &host, &port));
  const uint16_t p = static_cast<uint16_t>(std::stoi(port));
  // Greeting and CONNECT in one piece, the port high byte first: 40000 goes out as 9c 40.
  const std::string request = std::string("\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x01", 11) +
                              static_cast<char>(p >> 8) + static_cast<char>(p & 0xFF);
  // Sends without waiting for the greeting's answer; the proxy keeps the early bytes until it gets
  // to them.
  auto open = [&]() {
    testsock::Socket fd = connectTo(addr_);
    EXPECT_NE(fd, testsock::kNone);
    testsock::setReceiveTimeout(fd, 5s);
    EXPECT_EQ(testsock::send(fd, request.data(), request.size()),
              static_cast<long>(request.size()));
    return fd;
  };
  // The SOCKS reply, then one ping echoed through the relay.
  auto check = [](testsock::Socket fd, size_t i) {
    // Twelve bytes: the greeting's answer 05 00, then the ten-byte reply, whose code is at index
    // 3.
    char reply[12];
    size_t got = 0;
    // TCP may deliver the two replies in separate pieces.
    while (got < sizeof reply) {
      long n = testsock::recv(fd, reply + got, sizeof reply - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    ASSERT_EQ(got, sizeof reply) << i;
    ASSERT_EQ(reply[3], 0x00) << i;  // SOCKS5 success
    // The number differs per relay, so bytes that ended up in another client's relay would show.
    std::string ping = "ping " + std::to_string(i);
    ASSERT_EQ(testsock::send(fd, ping.data(), ping.size()), static_cast<long>(ping.size()));
    char echo[32];
    long n = testsock::recv(fd, echo, sizeof echo);
    ASSERT_EQ(std::string(echo, n > 0 ? static_cast<size_t>(n) : 0), ping) << i;
  };
  // One relay first: Asio on Windows starts a helper thread of its own on
  // first use, once per loop rather than per connection.
  testsock::Socket first = open();
  check(first, 0);
  // Counted with one relay open, so the threads of the proxy, the origin and the loops are already
  // in it.
  const int before = threadCount();
  std::vector<testsock::Socket> clients;
  // All 64 are opened before the first is checked, so the relays exist at the same time.
  for (int i = 0; i < 64; i++) clients.push_back(open());
  for (size_t i = 0; i < clients.size(); i++) check(clients[i], i + 1);
  // At most, not exactly: a thread unrelated to the relays may have ended meanwhile.
  EXPECT_LE(threadCount(), before);
  testsock::close(first);
  for (testsock::Socket fd : clients) testsock::close(fd);
}

// A handler that throws (running out of memory) ends its own work only: the
// loop goes on serving.
TEST_F(ProxyTest, AThrowingHandlerLeavesTheLoopRunning) {
  // The exception leaves io.run() on the proxy's thread; serveProxy catches it and runs the loop
  // again.
  asio::post(listener_->Context(), [] { throw std::bad_alloc(); });
  bool closed = false;
  // A bare path is refused with 400 without tunnel or origin, so any answer at all shows that the
  // loop still accepts and serves.
  std::string out =
      talk(addr_, "GET /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", true, &closed);
  EXPECT_EQ(out.substr(0, 24), "HTTP/1.1 400 Bad Request");
  EXPECT_TRUE(closed);
}

TEST(Listen, Errors) {
  // Stays open for the whole test, so that its port is taken when the first case asks for it.
  auto busy = listenTcp("127.0.0.1:0");
  ASSERT_TRUE(busy.Ok());
  struct Case {
    const char* name;
    std::string addr;
    std::string wantHas;
  };
  // Three stages fail in turn: binding, splitting the address and resolving the host. Each error
  // text must name its own stage.
  const std::vector<Case> cases = {
      {"port in use", (*busy)->Addr(), "bind " + (*busy)->Addr() + ": Address already in use"},
      {"no port", "127.0.0.1", "missing port in address"},
      {"not an address", "not-a-host:80", "lookup not-a-host:80"},
  };
  for (const auto& c : cases) {
    auto r = listenTcp(c.addr);
    ASSERT_FALSE(r.Ok()) << c.name;
    EXPECT_NE(r.Err().Text().find(c.wantHas), std::string::npos)
        << c.name << ": " << r.Err().Text();
  }
}

TEST(IpText, Forms) {
  struct Case {
    std::vector<uint8_t> in;
    std::string want;
  };
  // The third has two runs of two zero groups, of which the first is shortened. In the fourth a
  // single zero group stays "0". A run may also reach the end, as in "fe80::", or cover all eight
  // groups, which leaves just "::".
  const std::vector<Case> cases = {
      {{192, 168, 1, 20}, "192.168.1.20"},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "::1"},
      {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1}, "2001:db8::1:0:0:1"},
      {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1}, "2001:db8:0:1:1:1:1:1"},
      {{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "fe80::"},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1}, "10.0.0.1"},
      {std::vector<uint8_t>(16, 0), "::"},
  };
  for (const auto& c : cases) EXPECT_EQ(ipText(c.in.data(), c.in.size()), c.want);
}

}  // namespace
}  // namespace core::proxy
