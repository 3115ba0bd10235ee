// The session bridge: pumps, health checker, activeNet and teardown, over a
// scripted tunnel and over a Linux tun peer in a private network namespace.
#include "core/netstack/bridge.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "core/engine/runtimex/chan.h"
#include "core/engine/runtimex/context.h"
#include "core/netstack/testing/tun_peer.h"
#include "core/proxy/test_util.h"
#include "core/tunnel_net.h"

namespace core::netstack {
namespace {

using engine::Error;
using engine::Result;
using engine::runtimex::Chan;
using engine::runtimex::Clock;
using engine::runtimex::Context;
using namespace std::chrono_literals;
namespace nt = netstack_testing;

constexpr const char* kHost = "10.77.0.1";   // Linux side
constexpr const char* kLocal = "10.77.0.2";  // the stack

HealthCheck fastHealth() {
  HealthCheck h;
  h.period = 50ms;
  h.lookupTimeout = 100ms;
  h.maxFailures = 3;
  h.host = "health.test";
  return h;
}

// A tunnel whose inbound packets come from a channel and whose outbound
// packets go to a callback; errors can be scripted.
class ScriptedTunnel final : public PacketTunnel {
 public:
  explicit ScriptedTunnel(std::string local) : local_(std::move(local)) {}

  Result<size_t> ReadPackets(std::vector<std::vector<uint8_t>>& out, size_t max) override {
    if (Error e = readErr()) return e;
    auto pkt = in.Recv();
    if (!pkt) return Error::NewError("use of closed network connection");
    out.push_back(std::move(*pkt));
    size_t n = 1;
    for (; n < max; n++) {
      auto more = in.TryRecv();
      if (!more) break;
      out.push_back(std::move(*more));
    }
    return n;
  }
  Result<size_t> WritePackets(std::vector<std::vector<uint8_t>>& packets) override {
    if (closed_) return Error::NewError("use of closed network connection");
    if (Error e = writeErr()) return e;
    if (onWrite) {
      for (const auto& p : packets) onWrite(p);
    }
    return packets.size();
  }
  std::string LocalAddr() const override { return local_; }
  void Close() override {
    closed_ = true;
    closes++;
    in.Close();
  }

  Chan<std::vector<uint8_t>> in{4096};
  std::function<void(const std::vector<uint8_t>&)> onWrite;
  std::atomic<int> closes{0};
  void SetReadErr(Error e) {
    std::lock_guard<std::mutex> lock(mu_);
    readErr_ = std::move(e);
  }
  void SetWriteErr(Error e) {
    std::lock_guard<std::mutex> lock(mu_);
    writeErr_ = std::move(e);
  }

 private:
  Error readErr() {
    std::lock_guard<std::mutex> lock(mu_);
    return readErr_;
  }
  Error writeErr() {
    std::lock_guard<std::mutex> lock(mu_);
    return writeErr_;
  }
  std::string local_;
  std::atomic<bool> closed_{false};
  std::mutex mu_;
  Error readErr_, writeErr_;
};

struct Outcome {
  Error err;
  int connectedCalls = 0;
};

// Runs the bridge on its own thread.
std::future<Outcome> startBridge(const Context& stop, std::shared_ptr<PacketTunnel> tun,
                                 HealthCheck health, std::function<void()> whenUp = {}) {
  return std::async(std::launch::async, [=] {
    Outcome o;
    o.err = RunBridge(stop, tun, {kHost}, [&] {
      o.connectedCalls++;
      if (whenUp) whenUp();
    }, health);
    return o;
  });
}

TEST(BridgeTest, StackDnsServers) {
  struct Case {
    std::vector<std::string> pushed, want;
  } cases[] = {
      {{}, {"8.8.8.8", "1.1.1.1"}},
      {{"10.8.0.1"}, {"10.8.0.1", "8.8.8.8", "1.1.1.1"}},
      {{"10.8.0.1", "10.8.0.2", "10.8.0.3"}, {"10.8.0.1", "10.8.0.2", "10.8.0.3", "8.8.8.8"}},
      {{"1.1.1.1", "bogus", "fd00::1"}, {"1.1.1.1", "8.8.8.8"}},
  };
  for (const auto& c : cases) EXPECT_EQ(StackDnsServers(c.pushed), c.want);
}

TEST(BridgeTest, BadTunnelAddressClosesTheTunnel) {
  struct Case {
    std::string local, want;
  } cases[] = {
      {"nonsense", "bad tunnel ip \"nonsense\": unable to parse IP"},
      {"", "bad tunnel ip \"\": unable to parse IP"},
      {"10.8.0.300:1194", "bad tunnel ip \"10.8.0.300:1194\": unable to parse IP"},
  };
  for (const auto& c : cases) {
    auto tun = std::make_shared<ScriptedTunnel>(c.local);
    int connected = 0;
    Error err = RunBridge(Context::Background(), tun, {kHost}, [&] { connected++; });
    EXPECT_EQ(err.Text(), c.want);
    EXPECT_EQ(connected, 0);
    EXPECT_EQ(tun->closes, 1);
  }
}

// Whatever ends the session, the tunnel is closed, activeNet no longer
// points at the dead stack, and the error says which side failed.
TEST(BridgeTest, SessionEndsWithTheFirstError) {
  struct Case {
    const char* name;
    std::function<void(ScriptedTunnel&)> script;
    std::string want;
  } cases[] = {
      {"tunnel read", [](ScriptedTunnel& t) { t.SetReadErr(Error::NewError("boom")); },
       "tunnel read: boom"},
      // The health check's first query is the first packet the stack sends.
      {"tunnel write", [](ScriptedTunnel& t) { t.SetWriteErr(Error::NewError("full")); },
       "tunnel write: full"},
      {"health", [](ScriptedTunnel&) {},
       "health check failed: lookup health.test: context deadline exceeded"},
  };
  for (const auto& c : cases) {
    auto tun = std::make_shared<ScriptedTunnel>("10.8.0.2:1194");  // host:port form
    c.script(*tun);
    bool activeWhileUp = false;
    auto fut = startBridge(Context::Background(), tun, fastHealth(),
                           [&] { activeWhileUp = core::activeNet().load() != nullptr; });
    ASSERT_EQ(fut.wait_for(10s), std::future_status::ready) << c.name;
    Outcome o = fut.get();
    EXPECT_EQ(o.err.Text(), c.want) << c.name;
    EXPECT_EQ(o.connectedCalls, 1) << c.name;
    EXPECT_TRUE(activeWhileUp) << c.name;
    EXPECT_EQ(core::activeNet().load(), nullptr) << c.name;
    EXPECT_GE(tun->closes, 1) << c.name;
  }
}

TEST(BridgeTest, StopEndsTheSessionWithTheStopError) {
  auto tun = std::make_shared<ScriptedTunnel>("10.8.0.2");
  auto [stop, cancel] = Context::WithCancel(Context::Background());
  HealthCheck quiet;  // no tick within the test
  auto fut = startBridge(stop, tun, quiet, [c = cancel] { c(); });
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  Outcome o = fut.get();
  EXPECT_TRUE(o.err.Is(engine::runtimex::ErrCanceled)) << o.err.Text();
  EXPECT_EQ(core::activeNet().load(), nullptr);
  EXPECT_EQ(tun->closes, 1);
}

// A late teardown must not clear the handle of a newer session.
TEST(BridgeTest, TeardownLeavesANewerHandleInPlace) {
  class OtherNet final : public core::TunnelNet {
    void AsyncDial(Executor, std::string_view, std::string_view, Clock::duration,
                   DialHandler) override {}
    Result<std::vector<std::string>> LookupHost(const Context&, std::string_view) override {
      return Error::NewError("unused");
    }
  } newer;
  auto tun = std::make_shared<ScriptedTunnel>("10.8.0.2");
  auto fut = startBridge(Context::Background(), tun, fastHealth(), [&] {
    core::activeNet().store(&newer);
    tun->SetReadErr(Error::NewError("gone"));
    tun->in.Send({});  // wake the reader
  });
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(core::activeNet().load(), &newer);
  core::activeNet().store(nullptr);
}

// Against a Linux peer: traffic flows through activeNet, the counters move,
// and the health checker takes any DNS answer as a sign of life.
class BridgePeerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    skipWhy_ = nt::EnterNamespaceWithTun(kHost, "10.77.0.0/24", 1400, &tunFd_);
  }
  void SetUp() override {
    if (!skipWhy_.empty()) GTEST_SKIP() << skipWhy_;
    dns_ = std::make_unique<nt::DnsResponder>(
        kHost, std::map<std::string, std::string>{{"health.test", kHost}, {"svc.test", kHost}},
        std::vector<std::string>{});
    Connect();
  }
  // A fresh tunnel to the Linux side (a bridge closes its tunnel when it ends).
  void Connect() {
    pump_.reset();
    tun_ = std::make_shared<ScriptedTunnel>(kLocal);
    int fd = tunFd_;
    tun_->onWrite = [fd](const std::vector<uint8_t>& p) { (void)!write(fd, p.data(), p.size()); };
    auto in = tun_;
    pump_ = std::make_unique<nt::TunPump>(
        tunFd_, [in](const uint8_t* p, size_t n) { in->in.TrySend({p, p + n}); },
        [](std::vector<uint8_t>&) {
          std::this_thread::sleep_for(20ms);
          return true;
        });
  }
  void TearDown() override {
    pump_.reset();
    dns_.reset();
  }

  static inline std::string skipWhy_;
  static inline int tunFd_ = -1;
  std::unique_ptr<nt::DnsResponder> dns_;
  std::shared_ptr<ScriptedTunnel> tun_;
  std::unique_ptr<nt::TunPump> pump_;
};

TEST_F(BridgePeerTest, ProxiedTrafficFlowsAndIsCounted) {
  constexpr size_t kTotal = 1 << 20;
  nt::TcpServer srv(kHost, [](int fd) {
    std::vector<uint8_t> buf(kTotal);
    for (size_t i = 0; i < kTotal; i++) buf[i] = nt::PatternByte(i);
    (void)send(fd, buf.data(), buf.size(), MSG_NOSIGNAL);
  });
  auto [stop, cancel] = Context::WithCancel(Context::Background());
  const uint64_t in0 = core::bytesIn, out0 = core::bytesOut;
  proxy::LoopThread loop;
  std::promise<size_t> received;
  auto fut = startBridge(stop, tun_, fastHealth(), [&, port = srv.Port()] {
    // The proxy dials through activeNet from its own loop; do it off the
    // runner's thread.
    std::thread([&, port] {
      size_t got = 0;
      bool intact = true;
      {
        auto conn = proxy::dialBlocking(*core::activeNet().load(), loop,
                                        "svc.test:" + std::to_string(port));
        std::vector<uint8_t> buf(16384);
        while (conn.Ok() && intact) {
          auto r = (*conn)->Read(buf.data(), buf.size(), 20s);
          if (!r.Ok() || *r == 0) break;
          for (size_t i = 0; i < *r; i++) intact &= buf[i] == nt::PatternByte(got + i);
          got += *r;
        }
      }
      received.set_value(intact ? got : 0);
    }).detach();
  });
  auto got = received.get_future();
  ASSERT_EQ(got.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(got.get(), kTotal);
  EXPECT_GT(core::bytesIn - in0, kTotal);
  EXPECT_GT(core::bytesOut - out0, 0u);
  cancel();
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(fut.get().err.Is(engine::runtimex::ErrCanceled));
}

TEST_F(BridgePeerTest, HealthCheckEndsAfterThreeSilentChecks) {
  dns_->ReplyWith([](int) { return nt::DnsResponder::kSilent; });
  auto [stop, cancel] = Context::WithCancel(Context::Background());
  const auto start = Clock::now();
  auto fut = startBridge(stop, tun_, fastHealth());
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  EXPECT_GE(Clock::now() - start, 3 * fastHealth().period);
  EXPECT_EQ(fut.get().err.Text(),
            "health check failed: lookup health.test: context deadline exceeded");
  cancel();
}

// A server whose resolver knows only its own zone refuses the health
// check's name: the answer still proves the tunnel alive.
TEST_F(BridgePeerTest, HealthCheckTakesAnyAnswerAsAlive) {
  const struct {
    const char* name;
    int rcode;
  } cases[] = {{"SERVFAIL", 2}, {"NXDOMAIN", 3}, {"REFUSED", 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Connect();
    dns_->ReplyWith([rcode = c.rcode](int) { return rcode; });
    const int before = dns_->Queries("health.test");
    auto [stop, cancel] = Context::WithCancel(Context::Background());
    auto fut = startBridge(stop, tun_, fastHealth());
    for (int i = 0; i < 200 && dns_->Queries("health.test") < before + 6; i++) {
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_GE(dns_->Queries("health.test"), before + 6);
    EXPECT_EQ(fut.wait_for(0s), std::future_status::timeout) << "session ended";
    cancel();
    ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(fut.get().err.Is(engine::runtimex::ErrCanceled));
  }
}

}  // namespace
}  // namespace core::netstack
