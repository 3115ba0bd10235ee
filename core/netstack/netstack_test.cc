// The stack against a real Linux peer: a tun device in a private network
// namespace with TCP servers and a DNS responder on the Linux side.
#include "core/netstack/netstack.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>

#include "core/engine/bytesx/bytesx.h"
#include "core/engine/networkio/sysdialer.h"
#include "core/engine/runtimex/chan.h"
#include "core/engine/runtimex/context.h"
#include "core/netstack/testing/tun_peer.h"
#include "core/proxy/proxy.h"
#include "core/proxy/tcp.h"
#include "core/proxy/test_util.h"

namespace core::netstack {
namespace {

using engine::runtimex::Clock;
using engine::runtimex::Context;
using namespace std::chrono_literals;
namespace nt = netstack_testing;

constexpr const char* kHost = "10.77.0.1";     // Linux side
constexpr const char* kLocal = "10.77.0.2";    // the stack
constexpr const char* kHost6 = "fd7e:77::1";   // Linux side, IPv6
constexpr const char* kLocal6 = "fd7e:77::2";  // the stack, when given IPv6

// Sends `total` bytes of the pattern, then closes.
void sendPattern(int fd, size_t total) {
  std::vector<uint8_t> buf(64 * 1024);
  for (size_t off = 0; off < total;) {
    size_t n = std::min(buf.size(), total - off);
    for (size_t i = 0; i < n; i++) buf[i] = nt::PatternByte(off + i);
    ssize_t w = send(fd, buf.data(), n, MSG_NOSIGNAL);
    if (w <= 0) return;
    off += static_cast<size_t>(w);
  }
}

void echo(int fd) {
  std::vector<uint8_t> buf(64 * 1024);
  for (;;) {
    ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) return;
    if (send(fd, buf.data(), static_cast<size_t>(n), MSG_NOSIGNAL) != n) return;
  }
}

class NetstackTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    skipWhy_ =
        nt::EnterNamespaceWithTun(kHost, "10.77.0.0/24", 1400, &tunFd_, kHost6, "fd7e:77::/64");
  }

  void SetUp() override {
    if (!skipWhy_.empty()) GTEST_SKIP() << skipWhy_;
    dns_ = std::make_unique<nt::DnsResponder>(
        kHost,
        std::map<std::string, std::string>{
            {"svc.test", kHost}, {"late.test", kHost}, {"v6only.test", kHost6}},
        std::vector<std::string>{"silent.test", "late.test"});
    StartStack();
  }

  void TearDown() override {
    StopStack();
    dns_.reset();
  }

  void StartStack(const std::string& localIPv6 = "") {
    auto c = Create({{kLocal}, {kHost}, 1400, localIPv6});
    ASSERT_TRUE(c.Ok()) << c.Err().Text();
    device_ = std::move(c->device);
    net_ = std::move(c->net);
    Device* dev = device_.get();
    pump_ = std::make_unique<nt::TunPump>(
        tunFd_,
        [dev](const uint8_t* p, size_t n) {
          std::span<const uint8_t> one(p, n);
          (void)dev->WritePackets({&one, 1});
        },
        [dev](std::vector<uint8_t>& pkt) {
          std::vector<Packet> out;
          auto r = dev->ReadPackets(out, 1);
          if (!r.Ok()) return false;
          pkt = std::move(out.front());
          return true;
        });
  }

  void StopStack() {
    if (device_) device_->Close();
    pump_.reset();
    device_.reset();
    net_.reset();
  }

  std::unique_ptr<proxy::BlockingStream> Dial(const std::string& addr) {
    auto c = proxy::dialBlocking(*net_, loop_, addr);
    EXPECT_TRUE(c.Ok()) << c.Err().Text();
    return c.Ok() ? std::move(*c) : nullptr;
  }

  engine::Error DialError(const std::string& network, const std::string& addr,
                          std::chrono::milliseconds timeout = 10s) {
    std::promise<engine::Error> got;
    net_->AsyncDial(loop_.Executor(), network, addr, timeout,
                    [&](engine::Error err, std::unique_ptr<core::Stream> s) {
                      got.set_value(s ? engine::Error() : std::move(err));
                    });
    return got.get_future().get();
  }

  static inline std::string skipWhy_;
  static inline int tunFd_ = -1;
  std::unique_ptr<nt::DnsResponder> dns_;
  LoopThread loop_;
  std::unique_ptr<Device> device_;
  std::unique_ptr<Net> net_;
  std::unique_ptr<nt::TunPump> pump_;
};

TEST_F(NetstackTest, DownloadArrivesIntactThroughTheWindow) {
  constexpr size_t kTotal = 16 * 1024 * 1024;  // several times the window
  nt::TcpServer srv(kHost, [](int fd) { sendPattern(fd, kTotal); });
  auto conn = Dial(std::string(kHost) + ":" + std::to_string(srv.Port()));
  ASSERT_TRUE(conn);
  std::vector<uint8_t> buf(32 * 1024);
  size_t got = 0;
  for (;;) {
    auto r = conn->Read(buf.data(), buf.size());
    ASSERT_TRUE(r.Ok()) << r.Err().Text();
    if (*r == 0) break;
    for (size_t i = 0; i < *r; i++) {
      ASSERT_EQ(buf[i], nt::PatternByte(got + i)) << "at byte " << got + i;
    }
    got += *r;
  }
  EXPECT_EQ(got, kTotal);
}

// One thread writes while another reads the echo: the connection is full
// duplex and flow control holds both directions.
TEST_F(NetstackTest, EchoIsFullDuplex) {
  constexpr size_t kTotal = 4 * 1024 * 1024;
  nt::TcpServer srv(kHost, echo);
  auto conn = Dial(std::string(kHost) + ":" + std::to_string(srv.Port()));
  ASSERT_TRUE(conn);
  std::thread writer([&] {
    std::vector<uint8_t> buf(50000);
    for (size_t off = 0; off < kTotal;) {
      size_t n = std::min(buf.size(), kTotal - off);
      for (size_t i = 0; i < n; i++) buf[i] = nt::PatternByte(off + i);
      if (conn->Write(buf.data(), n)) return;
      off += n;
    }
  });
  std::vector<uint8_t> buf(40000);
  size_t got = 0;
  bool intact = true;
  while (got < kTotal) {
    auto r = conn->Read(buf.data(), buf.size());
    if (!r.Ok() || *r == 0) break;
    for (size_t i = 0; i < *r; i++) intact &= buf[i] == nt::PatternByte(got + i);
    got += *r;
  }
  conn->Close();
  writer.join();
  EXPECT_EQ(got, kTotal);
  EXPECT_TRUE(intact);
}

// While a connection streams, bytes the sender did not push wait for more
// before a waiting reader hears of them; they still arrive when nothing
// follows. MSG_MORE makes Linux send a full segment without the push flag.
TEST_F(NetstackTest, UnpushedBytesArriveWhenTheSenderFallsSilent) {
  constexpr size_t kSegment = 1360;  // the stack's MSS
  engine::runtimex::Signal firstRead, readerDone;
  nt::TcpServer srv(kHost, [&](int fd) {
    const uint8_t one = nt::PatternByte(0);
    if (send(fd, &one, 1, MSG_NOSIGNAL) != 1) return;
    if (!firstRead.Wait(30s)) return;
    std::this_thread::sleep_for(50ms);  // the reader waits again
    std::vector<uint8_t> rest(kSegment);
    for (size_t i = 0; i < rest.size(); i++) rest[i] = nt::PatternByte(1 + i);
    if (send(fd, rest.data(), rest.size(), MSG_NOSIGNAL | MSG_MORE) <= 0) return;
    readerDone.Wait(30s);  // silent, the connection left open
  });
  struct ReleaseAtEnd {
    engine::runtimex::Signal& a;
    engine::runtimex::Signal& b;
    ~ReleaseAtEnd() {
      a.Fire();
      b.Fire();
    }
  } releaseAtEnd{firstRead, readerDone};
  auto conn = Dial(std::string(kHost) + ":" + std::to_string(srv.Port()));
  ASSERT_TRUE(conn);
  std::vector<uint8_t> buf(32 * 1024);
  size_t got = 0;
  while (got < 1 + kSegment) {
    // Far longer than bytes are held; a reader never woken times out.
    auto r = conn->Read(buf.data(), buf.size(), 3s);
    ASSERT_TRUE(r.Ok()) << r.Err().Text() << " after " << got << " bytes";
    ASSERT_GT(*r, 0u);
    for (size_t i = 0; i < *r; i++) ASSERT_EQ(buf[i], nt::PatternByte(got + i));
    got += *r;
    firstRead.Fire();
  }
}

// One Write call larger than lwIP takes per call (0xFFFF bytes) arrives
// whole and in order.
TEST_F(NetstackTest, LargeWritesArriveWhole) {
  for (size_t size : {size_t{65536}, size_t{100 * 1024}, size_t{1024 * 1024 + 7}}) {
    SCOPED_TRACE(size);
    std::promise<std::pair<size_t, bool>> seen;
    nt::TcpServer srv(kHost, [&](int fd) {
      std::vector<uint8_t> buf(64 * 1024);
      size_t got = 0;
      bool intact = true;
      for (;;) {
        ssize_t n = recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; i++) intact &= buf[i] == nt::PatternByte(got + i);
        got += static_cast<size_t>(n);
      }
      seen.set_value({got, intact});
    });
    auto conn = Dial(std::string(kHost) + ":" + std::to_string(srv.Port()));
    ASSERT_TRUE(conn);
    std::vector<uint8_t> data(size);
    for (size_t i = 0; i < size; i++) data[i] = nt::PatternByte(i);
    auto w = conn->Write(data.data(), data.size());
    ASSERT_FALSE(w) << w.Text();
    conn->Close();
    auto f = seen.get_future();
    ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
    auto [got, intact] = f.get();
    EXPECT_EQ(got, size);
    EXPECT_TRUE(intact);
  }
}

// Every kind of connection dials, fails and ends alike: the system's
// sockets, a TCP connection through the stack, and the loopback stand-in the
// proxy's tests use for the tunnel, each dialled through the one dialer
// interface. Each connection case runs on a fresh connection to a Linux
// peer.
TEST_F(NetstackTest, EveryConnectionKindSpeaksTheSameVocabulary) {
  using engine::model::NetConn;
  using Clock = std::chrono::steady_clock;
  // The Linux ends, held open until the test lets them go.
  struct Peers {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<int> fds;
    bool done = false;
    void Serve(int fd) {
      std::unique_lock<std::mutex> lock(mu);
      fds.push_back(fd);
      cv.notify_all();
      cv.wait(lock, [&] { return done; });
    }
    int Next(size_t i) {
      std::unique_lock<std::mutex> lock(mu);
      if (!cv.wait_for(lock, 10s, [&] { return fds.size() > i; })) return -1;
      return fds[i];
    }
    void Release() {
      std::lock_guard<std::mutex> lock(mu);
      done = true;
      cv.notify_all();
    }
  } peers;
  nt::TcpServer srv("0.0.0.0", [&](int fd) { peers.Serve(fd); });
  struct ReleaseAtEnd {
    Peers& p;
    ~ReleaseAtEnd() { p.Release(); }
  } releaseAtEnd{peers};
  const std::string port = std::to_string(srv.Port());

  std::unique_ptr<engine::model::Dialer> system = engine::networkio::NewSystemDialer();
  proxy::LoopbackNet loopback;
  struct Kind {
    const char* name;
    engine::model::Dialer& dialer;
    std::string host;  // the Linux side as this kind reaches it
  };
  const Kind kinds[] = {
      {"system socket", *system, "127.0.0.1"},
      {"tunnel stack", *net_, kHost},
      {"loopback stand-in", loopback, "127.0.0.1"},
  };

  auto failsWith = [](const auto& r, const engine::Error& want) {
    return !r.Ok() && r.Err().Is(want) && r.Err().Text() == want.Text();
  };
  struct Case {
    const char* name;
    std::function<void(NetConn&, int peer)> run;
  };
  const Case cases[] = {
      {"deadline",
       [&](NetConn& c, int peer) {
         uint8_t b[16];
         EXPECT_FALSE(c.SetReadDeadline(Clock::now() + 100ms));
         EXPECT_TRUE(failsWith(c.Read(b), engine::model::ErrNetTimeout)) << "while waiting";
         EXPECT_FALSE(c.SetReadDeadline(Clock::now() - 1s));
         EXPECT_TRUE(failsWith(c.Read(b), engine::model::ErrNetTimeout)) << "already passed";
         // Cleared, the connection goes on.
         EXPECT_FALSE(c.SetReadDeadline(std::nullopt));
         ASSERT_EQ(send(peer, "x", 1, MSG_NOSIGNAL), 1);
         auto r = c.Read(b);
         ASSERT_TRUE(r.Ok()) << r.Err().Text();
         EXPECT_EQ(*r, 1u);
       }},
      {"peer close",
       [&](NetConn& c, int peer) {
         ASSERT_EQ(shutdown(peer, SHUT_WR), 0);
         uint8_t b[16];
         EXPECT_TRUE(failsWith(c.Read(b), engine::bytesx::ErrEOF));
       }},
      {"local close",
       [&](NetConn& c, int) {
         std::optional<engine::Result<size_t>> blocked;
         std::thread reader([&] {
           uint8_t b[16];
           blocked = c.Read(b);
         });
         std::this_thread::sleep_for(100ms);  // most likely blocked by now; either way it fails
         EXPECT_FALSE(c.Close());
         reader.join();
         EXPECT_TRUE(failsWith(*blocked, engine::model::ErrNetClosed)) << "the blocked read";
         uint8_t b[16];
         EXPECT_TRUE(failsWith(c.Read(b), engine::model::ErrNetClosed));
         EXPECT_TRUE(failsWith(c.Write(b), engine::model::ErrNetClosed));
         EXPECT_TRUE(c.Close().Is(engine::model::ErrNetClosed));
       }},
      {"large write",
       [&](NetConn& c, int peer) {
         std::vector<uint8_t> data(256 * 1024 + 7);
         for (size_t i = 0; i < data.size(); i++) data[i] = nt::PatternByte(i);
         timeval tv{10, 0};
         setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
         size_t got = 0;
         bool intact = true;
         std::thread drain([&] {
           std::vector<uint8_t> buf(64 * 1024);
           while (got < data.size()) {
             ssize_t n = recv(peer, buf.data(), buf.size(), 0);
             if (n <= 0) break;
             for (ssize_t i = 0; i < n; i++) intact &= buf[i] == nt::PatternByte(got + i);
             got += static_cast<size_t>(n);
           }
         });
         auto w = c.Write(data);
         drain.join();
         ASSERT_TRUE(w.Ok()) << w.Err().Text();
         EXPECT_EQ(*w, data.size());
         EXPECT_EQ(got, data.size());
         EXPECT_TRUE(intact);
       }},
  };

  size_t accepted = 0;
  for (const Kind& k : kinds) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(k.name) + ": " + c.name);
      auto conn = k.dialer.DialContext(Context::Background(), "tcp", k.host + ":" + port);
      ASSERT_TRUE(conn.Ok()) << conn.Err().Text();
      int peer = peers.Next(accepted++);
      ASSERT_GE(peer, 0) << "not accepted";
      c.run(**conn, peer);
    }
  }

  // A port bound but not listening refuses; a listener whose queue is full
  // drops every SYN, so a dial there waits until its context ends.
  struct Fd {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    ~Fd() { close(fd); }
  } unlistened, full, queued;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  socklen_t len = sizeof any;
  ASSERT_EQ(bind(unlistened.fd, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  ASSERT_EQ(getsockname(unlistened.fd, reinterpret_cast<sockaddr*>(&any), &len), 0);
  const std::string refusedPort = std::to_string(ntohs(any.sin_port));
  any.sin_port = 0;
  ASSERT_EQ(bind(full.fd, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  ASSERT_EQ(listen(full.fd, 0), 0);
  ASSERT_EQ(getsockname(full.fd, reinterpret_cast<sockaddr*>(&any), &len), 0);
  const std::string silentPort = std::to_string(ntohs(any.sin_port));
  sockaddr_in loop{};
  loop.sin_family = AF_INET;
  loop.sin_port = any.sin_port;
  inet_pton(AF_INET, "127.0.0.1", &loop.sin_addr);
  ASSERT_EQ(connect(queued.fd, reinterpret_cast<sockaddr*>(&loop), sizeof loop), 0);
  std::this_thread::sleep_for(50ms);  // its handshake ends in the listener's queue

  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.name);
    const std::string refused = k.host + ":" + refusedPort;
    auto r = k.dialer.DialContext(Context::Background(), "tcp", refused);
    ASSERT_FALSE(r.Ok()) << "dial refused";
    EXPECT_EQ(r.Err().Text().rfind("dial tcp " + refused + ": ", 0), 0u) << r.Err().Text();
    EXPECT_TRUE(r.Err().Text().ends_with("connection refused")) << r.Err().Text();

    const std::string silent = k.host + ":" + silentPort;
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 300ms);
    auto t = k.dialer.DialContext(ctx, "tcp", silent);
    cancel();
    ASSERT_FALSE(t.Ok()) << "dial time-out";
    EXPECT_TRUE(t.Err().Is(engine::runtimex::ErrDeadlineExceeded)) << t.Err().Text();
    EXPECT_EQ(t.Err().Text(), "dial tcp " + silent + ": context deadline exceeded");

    // Cancelled while the connect waits: the dial gives up at once.
    auto [stop, cancelDial] = Context::WithCancel(Context::Background());
    std::thread canceller([&, cancelDial = cancelDial] {
      std::this_thread::sleep_for(100ms);
      cancelDial();
    });
    auto c = k.dialer.DialContext(stop, "tcp", silent);
    canceller.join();
    ASSERT_FALSE(c.Ok()) << "dial cancelled";
    EXPECT_TRUE(c.Err().Is(engine::runtimex::ErrCanceled)) << c.Err().Text();
    EXPECT_EQ(c.Err().Text(), "dial tcp " + silent + ": context canceled");
  }
}

// Sends `request` to 127.0.0.1:port and returns all that comes back until
// the server closes (30 s at most).
std::string roundTrip(const std::string& addr, const std::string& request) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1))));
  inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  std::string resp;
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
      send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
    timeval tv{30, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[4096];
    for (;;) {
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      resp.append(buf, static_cast<size_t>(n));
    }
  }
  close(fd);
  return resp;
}

std::string sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return engine::bytesx::Hex(std::span<const uint8_t>(md, len));
}

// A plain-HTTP request with a header field larger than 64 KiB, through the
// local proxy and the stack to an origin that answers with the digest of
// that field's value and a field as large in its response head.
TEST_F(NetstackTest, ProxiedRequestWithA70KiBHeaderArrivesIntact) {
  nt::TcpServer origin(kHost, [](int fd) {
    std::string req;
    char buf[16384];
    while (req.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      req.append(buf, static_cast<size_t>(n));
    }
    std::string digest = "no X-Big field";
    if (auto at = req.find("\r\nX-Big: "); at != std::string::npos) {
      auto start = at + 9;
      digest = sha256Hex(std::string_view(req).substr(start, req.find("\r\n", start) - start));
    }
    // The same field comes back in the response head.
    std::string big(70 * 1024, 'x');
    for (size_t i = 0; i < big.size(); i++)
      big[i] = static_cast<char>('a' + nt::PatternByte(i) % 26);
    std::string resp = "HTTP/1.1 200 OK\r\nX-Big-Back: " + big +
                       "\r\nContent-Length: " + std::to_string(digest.size()) +
                       "\r\nConnection: close\r\n\r\n" + digest;
    (void)send(fd, resp.data(), resp.size(), MSG_NOSIGNAL);
  });
  auto listener = proxy::listenTcp("127.0.0.1:0");
  ASSERT_TRUE(listener.Ok()) << listener.Err().Text();
  core::CurrentTunnel tunnel;
  // The fixture owns the handle; the tunnel only borrows it.
  tunnel.Store(std::shared_ptr<core::TunnelNet>(std::shared_ptr<void>(), net_.get()));
  std::thread accept([&tunnel, l = listener->get()] {
    proxy::serveProxy(*l, tunnel, std::make_shared<proxy::Transport>(tunnel));
  });

  std::string big(70 * 1024, 'x');
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>('a' + nt::PatternByte(i) % 26);
  const std::string target = std::string(kHost) + ":" + std::to_string(origin.Port());
  const std::string req = "GET http://" + target + "/digest HTTP/1.1\r\nHost: " + target +
                          "\r\nX-Big: " + big + "\r\nConnection: close\r\n\r\n";
  const std::string resp = roundTrip((*listener)->Addr(), req);
  (*listener)->Close();
  accept.join();

  EXPECT_EQ(resp.substr(0, 15), "HTTP/1.1 200 OK") << resp.substr(0, 200);
  EXPECT_NE(resp.find("\r\nX-Big-Back: " + big + "\r\n"), std::string::npos);
  ASSERT_GE(resp.size(), 64u);
  EXPECT_EQ(resp.substr(resp.size() - 64), sha256Hex(big));
}

TEST_F(NetstackTest, DialByNameResolvesThroughTheStack) {
  nt::TcpServer srv(kHost, [](int fd) { sendPattern(fd, 5); });
  auto conn = Dial("svc.test:" + std::to_string(srv.Port()));
  ASSERT_TRUE(conn);
  uint8_t b[8];
  auto r = conn->Read(b, sizeof b);
  ASSERT_TRUE(r.Ok()) << r.Err().Text();
  EXPECT_GT(*r, 0u);
  EXPECT_EQ(dns_->Queries("svc.test"), 1);
}

// Every lookup is a real query: a cached answer says nothing about whether
// the tunnel still works.
TEST_F(NetstackTest, EveryLookupSendsAQuery) {
  for (int i = 1; i <= 3; i++) {
    auto r = net_->LookupHost(Context::Background(), "svc.test");
    ASSERT_TRUE(r.Ok()) << r.Err().Text();
    EXPECT_EQ(*r, std::vector<std::string>{kHost});
    EXPECT_EQ(dns_->Queries("svc.test"), i);
  }
}

// Dials use an answer within its TTL; a TTL of 0 is never kept; a lookup of
// its own (the health check's) always waits for a query.
TEST_F(NetstackTest, DialsByNameKeepAnswersForTheirTtl) {
  nt::TcpServer srv(kHost, [](int) {});
  const std::string addr = "svc.test:" + std::to_string(srv.Port());
  for (uint32_t ttl : {60u, 0u}) {
    SCOPED_TRACE(ttl);
    StopStack();  // a fresh stack keeps nothing
    StartStack();
    dns_->SetTtl(ttl);
    int before = dns_->Queries("svc.test");
    for (int i = 0; i < 3; i++) ASSERT_TRUE(Dial(addr));
    EXPECT_EQ(dns_->Queries("svc.test") - before, ttl > 0 ? 1 : 3);
    ASSERT_TRUE(net_->LookupHost(Context::Background(), "svc.test").Ok());
    EXPECT_EQ(dns_->Queries("svc.test") - before, ttl > 0 ? 2 : 4);
  }
}

// Runs `n` lookups at once; returns how many succeeded.
int lookupAtOnce(Net& net, int n, const std::function<std::string(int)>& name) {
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < n; i++) {
    threads.emplace_back([&, i] {
      auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 10s);
      if (net.LookupHost(ctx, name(i)).Ok()) ok++;
      cancel();
    });
  }
  for (auto& t : threads) t.join();
  return ok;
}

TEST_F(NetstackTest, ConcurrentLookupsOfOneNameShareOneQuery) {
  dns_->SetDelay(300ms);
  EXPECT_EQ(lookupAtOnce(*net_, 100, [](int) { return "svc.test"; }), 100);
  // lwIP may resend the one query once while the answer is held back.
  EXPECT_LE(dns_->Queries("svc.test"), 2);
}

// More names at once than lwIP has room for pending queries (32): the rest
// wait for room instead of failing.
TEST_F(NetstackTest, LookupsWaitWhenThePendingTableIsFull) {
  std::map<std::string, std::string> names;
  for (int i = 0; i < 80; i++) names["n" + std::to_string(i) + ".test"] = kHost;
  dns_.reset();
  dns_ = std::make_unique<nt::DnsResponder>(kHost, names, std::vector<std::string>{});
  dns_->SetDelay(300ms);
  EXPECT_EQ(lookupAtOnce(*net_, 80, [](int i) { return "n" + std::to_string(i) + ".test"; }), 80);
}

TEST_F(NetstackTest, LookupFailures) {
  struct Case {
    const char* host;
    std::chrono::milliseconds timeout;
    const char* want;
  } cases[] = {
      {"nothere.test", 10s, "lookup nothere.test: no answer from the DNS servers"},
      {"silent.test", 300ms, "lookup silent.test: context deadline exceeded"},
      {"", 10s, "lookup : invalid host name"},
  };
  for (const auto& c : cases) {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), c.timeout);
    auto start = Clock::now();
    auto r = net_->LookupHost(ctx, c.host);
    cancel();
    ASSERT_FALSE(r.Ok()) << c.host;
    EXPECT_EQ(r.Err().Text(), c.want);
    EXPECT_LT(Clock::now() - start, c.timeout + 2s) << c.host;
  }
}

TEST_F(NetstackTest, LookupOfALiteralSendsNothing) {
  auto r = net_->LookupHost(Context::Background(), "192.0.2.7");
  ASSERT_TRUE(r.Ok());
  EXPECT_EQ(*r, std::vector<std::string>{"192.0.2.7"});
}

TEST_F(NetstackTest, DialErrors) {
  nt::TcpServer srv(kHost, [](int) {});
  int closedPort = srv.Port() + 1;  // nothing listens there
  struct Case {
    const char* network;
    std::string address;
    std::string want;
  } cases[] = {
      {"udp", "10.77.0.1:53", "dial udp 10.77.0.1:53: unsupported network"},
      {"tcp", "10.77.0.1", "dial tcp 10.77.0.1: missing port in address"},
      {"tcp", "10.77.0.1:http", "dial tcp 10.77.0.1:http: invalid port"},
      {"tcp", "10.77.0.1:70000", "dial tcp 10.77.0.1:70000: invalid port"},
      {"tcp", "[::1]:80", "dial tcp [::1]:80: IPv6 is not carried by the tunnel"},
      {"tcp", "10.77.0.1:" + std::to_string(closedPort),
       "dial tcp 10.77.0.1:" + std::to_string(closedPort) + ": connection refused"},
      {"tcp", "nothere.test:80",
       "dial tcp nothere.test:80: lookup nothere.test: no answer from the DNS servers"},
  };
  for (const auto& c : cases) {
    engine::Error err = DialError(c.network, c.address);
    ASSERT_TRUE(err) << c.address;
    EXPECT_EQ(err.Text(), c.want);
  }
}

// With an IPv6 address the stack reaches IPv6 literals and names whose DNS
// answer has no IPv4 address (asked for A first, then AAAA); IPv4 goes on
// as before. Without one, IPv6 destinations fail with a clear error.
TEST_F(NetstackTest, IPv6Destinations) {
  StopStack();
  StartStack(kLocal6);
  nt::TcpServer srv6(kHost6, echo);
  nt::TcpServer srv4(kHost, echo);
  const std::string port6 = std::to_string(srv6.Port());
  struct Case {
    std::string address;
    std::string remote;  // as the connection reports it
  } cases[] = {
      {"[" + std::string(kHost6) + "]:" + port6, "[fd7e:77::1]:" + port6},
      {"[FD7E:77:0:0:0:0:0:1]:" + port6, "[fd7e:77::1]:" + port6},
      {"v6only.test:" + port6, "[fd7e:77::1]:" + port6},
      {"svc.test:" + std::to_string(srv4.Port()), "10.77.0.1:" + std::to_string(srv4.Port())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    std::promise<std::unique_ptr<core::Stream>> got;
    net_->AsyncDial(loop_.Executor(), "tcp", c.address, 10s,
                    [&](engine::Error err, std::unique_ptr<core::Stream> s) {
                      EXPECT_FALSE(err) << err.Text();
                      got.set_value(std::move(s));
                    });
    auto conn = got.get_future().get();
    ASSERT_TRUE(conn);
    EXPECT_EQ(conn->RemoteAddr().String(), c.remote);
    const char ping[] = "ping";
    auto w = conn->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(ping), 4));
    ASSERT_TRUE(w.Ok()) << w.Err().Text();
    uint8_t b[4];
    size_t have = 0;
    while (have < 4) {
      auto r = conn->Read(std::span<uint8_t>(b + have, 4 - have));
      ASSERT_TRUE(r.Ok()) << r.Err().Text();
      have += *r;
    }
    EXPECT_EQ(std::string(reinterpret_cast<char*>(b), 4), "ping");
    conn->Close();
  }
  // One A query that came back empty, then the AAAA query; the dial kept it.
  EXPECT_EQ(dns_->Queries("v6only.test"), 2);
  auto found = net_->LookupHost(Context::Background(), "v6only.test");
  ASSERT_TRUE(found.Ok()) << found.Err().Text();
  EXPECT_EQ(*found, std::vector<std::string>{kHost6});

  struct ErrCase {
    const char* network;
    std::string address;
    std::string want;
  } errs[] = {
      {"tcp4", "v6only.test:" + port6,
       "dial tcp v6only.test:" + port6 + ": lookup v6only.test: no answer from the DNS servers"},
      {"tcp6", "svc.test:80",
       "dial tcp svc.test:80: lookup svc.test: no answer from the DNS servers"},
      {"tcp4", "[fd7e:77::1]:80", "dial tcp4 [fd7e:77::1]:80: address of the wrong family"},
      {"tcp", "[fd7e:77::1%1]:80", "dial tcp [fd7e:77::1%1]:80: invalid IPv6 address"},
      {"tcp", "[fd7e:77::1::2]:80", "dial tcp [fd7e:77::1::2]:80: invalid IPv6 address"},
  };
  for (const auto& c : errs) {
    SCOPED_TRACE(c.address);
    engine::Error err = DialError(c.network, c.address);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), c.want);
  }

  // The same names through a stack without IPv6.
  StopStack();
  StartStack();
  engine::Error err = DialError("tcp", "v6only.test:" + port6);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "dial tcp v6only.test:" + port6 + ": IPv6 is not carried by the tunnel");
}

TEST_F(NetstackTest, DialGivesUpWhenTheContextEnds) {
  // 10.77.0.9 is routed to the tun but nobody answers there.
  auto start = Clock::now();
  engine::Error err = DialError("tcp", "10.77.0.9:80", 300ms);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(engine::runtimex::ErrDeadlineExceeded)) << err.Text();
  EXPECT_LT(Clock::now() - start, 3s);
}

TEST_F(NetstackTest, CloseUnblocksAReaderInAnotherThread) {
  nt::TcpServer srv(kHost, [](int fd) {
    uint8_t b;
    (void)recv(fd, &b, 1, 0);
  });
  auto conn = Dial(std::string(kHost) + ":" + std::to_string(srv.Port()));
  ASSERT_TRUE(conn);
  std::thread closer([&] {
    std::this_thread::sleep_for(50ms);
    conn->Close();
  });
  uint8_t b[4];
  auto r = conn->Read(b, sizeof b);
  closer.join();
  ASSERT_FALSE(r.Ok());
  EXPECT_EQ(r.Err().Text(), "read: Operation canceled");
  conn->Close();  // idempotent
}

// Closing the device ends every connection through the stack and every
// later operation; a new stack on the same address then works from scratch.
TEST_F(NetstackTest, CloseEndsTheStackAndANewOneStartsClean) {
  std::atomic<int> peerEnded{0};
  nt::TcpServer srv(kHost, [&](int fd) {
    uint8_t b;
    if (recv(fd, &b, 1, 0) < 0 && errno == ECONNRESET) peerEnded++;
    (void)send(fd, "y", 1, MSG_NOSIGNAL);
  });
  const std::string addr = std::string(kHost) + ":" + std::to_string(srv.Port());
  auto [lctx, lcancel] = Context::WithTimeout(Context::Background(), 100ms);
  EXPECT_FALSE(net_->LookupHost(lctx, "late.test").Ok());  // still pending in lwIP
  lcancel();
  auto conn = Dial(addr);
  ASSERT_TRUE(conn);
  std::thread closer([&] {
    std::this_thread::sleep_for(50ms);
    device_->Close();
  });
  uint8_t b[4];
  auto r = conn->Read(b, sizeof b);
  closer.join();
  ASSERT_FALSE(r.Ok());
  EXPECT_TRUE(conn->Write(b, 1));
  // The far end was reset, not left waiting.
  for (int i = 0; i < 100 && peerEnded == 0; i++) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(peerEnded, 1);

  engine::Error d = DialError("tcp", addr);
  ASSERT_TRUE(d);
  EXPECT_TRUE(d.Is(ErrDeviceClosed)) << d.Text();
  auto l = net_->LookupHost(Context::Background(), "svc.test");
  ASSERT_FALSE(l.Ok());
  EXPECT_TRUE(l.Err().Is(ErrDeviceClosed)) << l.Err().Text();
  std::vector<Packet> none;
  EXPECT_TRUE(device_->ReadPackets(none, 1).Err().Is(ErrDeviceClosed));

  StopStack();
  StartStack();
  // A query left unanswered by the old stack is not waited on by the new one.
  dns_->Silence({});
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 500ms);
  auto late = net_->LookupHost(ctx, "late.test");
  cancel();
  EXPECT_TRUE(late.Ok()) << late.Err().Text();

  auto again = Dial(addr);
  ASSERT_TRUE(again);
  ASSERT_FALSE(again->Write(reinterpret_cast<const uint8_t*>("?"), 1));
  r = again->Read(b, sizeof b);
  ASSERT_TRUE(r.Ok()) << r.Err().Text();
  EXPECT_EQ(*r, 1u);
}

TEST(NetstackCreate, RejectsBadOptions) {
  struct Case {
    Options opts;
    const char* want;
  } cases[] = {
      {{{}, {"10.0.0.1"}, 1400}, "netstack: no local address"},
      {{{"10.8.0"}, {}, 1400}, "netstack: bad local address \"10.8.0\""},
      {{{"fd00::2"}, {}, 1400}, "netstack: bad local address \"fd00::2\""},
      {{{"10.8.0.2"}, {"dns.example"}, 1400}, "netstack: bad DNS server \"dns.example\""},
      {{{"10.8.0.2"}, {}, 100}, "netstack: bad MTU"},
      {{{"10.8.0.2"}, {}, 1400, "10.8.0.3"}, "netstack: bad local IPv6 address \"10.8.0.3\""},
      {{{"10.8.0.2"}, {}, 1400, "fd00::2/64"}, "netstack: bad local IPv6 address \"fd00::2/64\""},
  };
  for (const auto& c : cases) {
    auto r = Create(c.opts);
    ASSERT_FALSE(r.Ok()) << c.want;
    EXPECT_EQ(r.Err().Text(), c.want);
  }
}

}  // namespace
}  // namespace core::netstack
