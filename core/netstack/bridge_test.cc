// The session bridge: pumps, health checker, the current tunnel and
// teardown, over a
// scripted tunnel and over a Linux tun peer in a private network namespace.
#include "core/netstack/bridge.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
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
  // Offered only when the test asks for it, as the engine's tunnel does.
  bool SetReceiver(std::function<void(std::vector<std::vector<uint8_t>>&)> receiver) override {
    if (!offersReceiver) return false;
    std::lock_guard<std::mutex> lock(mu_);
    receiver_ = std::move(receiver);
    return true;
  }
  // An inbound packet: to the receiver when one is set, else queued for
  // ReadPackets.
  void Deliver(std::vector<uint8_t> p) {
    std::function<void(std::vector<std::vector<uint8_t>>&)> receiver;
    {
      std::lock_guard<std::mutex> lock(mu_);
      receiver = receiver_;
    }
    if (!receiver) {
      in.TrySend(std::move(p));
      return;
    }
    std::vector<std::vector<uint8_t>> burst;
    burst.push_back(std::move(p));
    receiver(burst);
  }
  bool HasReceiver() {
    std::lock_guard<std::mutex> lock(mu_);
    return static_cast<bool>(receiver_);
  }
  std::string LocalAddr() const override { return local_; }
  void Close() override {
    closed_ = true;
    closes++;
    in.Close();
  }

  Chan<std::vector<uint8_t>> in{4096};
  bool offersReceiver = false;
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
  std::function<void(std::vector<std::vector<uint8_t>>&)> receiver_;
};

struct Outcome {
  Error err;
  int connectedCalls = 0;
};

// The process's side of the bridge.
struct Process {
  CurrentTunnel tunnel;
  ByteCounters bytes;
  SessionOutputs outputs() { return {tunnel, bytes}; }
};

// Runs the bridge on its own thread.
std::future<Outcome> startBridge(const Context& stop, SessionOutputs out,
                                 std::shared_ptr<PacketTunnel> tun, HealthCheck health,
                                 std::function<void()> whenUp = {}) {
  return std::async(std::launch::async, [=] {
    Outcome o;
    o.err = RunBridge(
        stop, out, tun, {kHost},
        [&] {
          o.connectedCalls++;
          if (whenUp) whenUp();
        },
        health);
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
    Process proc;
    Error err =
        RunBridge(Context::Background(), proc.outputs(), tun, {kHost}, [&] { connected++; });
    EXPECT_EQ(err.Text(), c.want);
    EXPECT_EQ(connected, 0);
    EXPECT_EQ(tun->closes, 1);
  }
}

// Whatever ends the session, the tunnel is closed, the current tunnel no
// longer holds the dead stack, and the error says which side failed.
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
    Process proc;
    auto fut = startBridge(Context::Background(), proc.outputs(), tun, fastHealth(),
                           [&] { activeWhileUp = proc.tunnel.Load() != nullptr; });
    ASSERT_EQ(fut.wait_for(10s), std::future_status::ready) << c.name;
    Outcome o = fut.get();
    EXPECT_EQ(o.err.Text(), c.want) << c.name;
    EXPECT_EQ(o.connectedCalls, 1) << c.name;
    EXPECT_TRUE(activeWhileUp) << c.name;
    EXPECT_EQ(proc.tunnel.Load(), nullptr) << c.name;
    EXPECT_GE(tun->closes, 1) << c.name;
  }
}

TEST(BridgeTest, StopEndsTheSessionWithTheStopError) {
  auto tun = std::make_shared<ScriptedTunnel>("10.8.0.2");
  auto [stop, cancel] = Context::WithCancel(Context::Background());
  HealthCheck quiet;  // no tick within the test
  Process proc;
  auto fut = startBridge(stop, proc.outputs(), tun, quiet, [c = cancel] { c(); });
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  Outcome o = fut.get();
  EXPECT_TRUE(o.err.Is(engine::runtimex::ErrCanceled)) << o.err.Text();
  EXPECT_EQ(proc.tunnel.Load(), nullptr);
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
  };
  auto newer = std::make_shared<OtherNet>();
  auto tun = std::make_shared<ScriptedTunnel>("10.8.0.2");
  Process proc;
  auto fut = startBridge(Context::Background(), proc.outputs(), tun, fastHealth(), [&] {
    proc.tunnel.Store(newer);
    tun->SetReadErr(Error::NewError("gone"));
    tun->in.Send({});  // wake the reader
  });
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(proc.tunnel.Load(), newer);
}

// A caller that loaded a session's handle before the session ended (a proxy
// dial on its way) may still use it after the next session swapped its own
// in: the old handle's calls fail, and nothing of it is freed meanwhile.
TEST(BridgeTest, OldHandleOutlivesItsSession) {
  Process proc;
  LoopThread loop;
  std::shared_ptr<core::TunnelNet> old;
  std::promise<Error> inFlight;
  auto first = std::make_shared<ScriptedTunnel>("10.8.0.2");
  HealthCheck quiet;  // no tick within the test
  auto fut1 = startBridge(Context::Background(), proc.outputs(), first, quiet, [&] {
    old = proc.tunnel.Load();
    // Nobody answers the SYN: the dial is still running when the session ends.
    proc.tunnel.AsyncDial(loop.Executor(), "tcp", "10.9.9.9:80", 30s,
                          [&](Error err, std::unique_ptr<Stream>) { inFlight.set_value(err); });
    first->SetReadErr(Error::NewError("gone"));
    first->in.Send({});  // wake the reader
  });
  ASSERT_EQ(fut1.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(fut1.get().err.Text(), "tunnel read: gone");
  auto dialed = inFlight.get_future();
  ASSERT_EQ(dialed.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(dialed.get()) << "the dial through the ended session succeeded";

  auto [stop, cancel] = Context::WithCancel(Context::Background());
  std::promise<void> up;
  auto fut2 = startBridge(stop, proc.outputs(), std::make_shared<ScriptedTunnel>("10.8.0.3"), quiet,
                          [&] { up.set_value(); });
  ASSERT_EQ(up.get_future().wait_for(10s), std::future_status::ready);
  ASSERT_NE(proc.tunnel.Load(), nullptr);
  EXPECT_NE(proc.tunnel.Load(), old);
  ASSERT_NE(old, nullptr);
  auto late = proxy::dialBlocking(*old, loop, "10.9.9.9:80", 5s);
  ASSERT_FALSE(late.Ok());
  EXPECT_EQ(late.Err().Text(), "dial tcp 10.9.9.9:80: device closed");
  auto lookup = old->LookupHost(Context::Background(), "example.test");
  EXPECT_FALSE(lookup.Ok());
  old.reset();  // the last reference: freed here, on the test's thread
  cancel();
  ASSERT_EQ(fut2.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(proc.tunnel.Load(), nullptr);
}

// Against a Linux peer: traffic flows through the current tunnel, the
// counters move,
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
  // A fresh tunnel to the Linux side (a bridge closes its tunnel when it
  // ends); with a receiver, inbound packets reach the stack on the pump's
  // thread, as they do on the engine's network reader.
  void Connect(bool offersReceiver = false) {
    pump_.reset();
    tun_ = std::make_shared<ScriptedTunnel>(kLocal);
    tun_->offersReceiver = offersReceiver;
    int fd = tunFd_;
    tun_->onWrite = [fd](const std::vector<uint8_t>& p) { (void)!write(fd, p.data(), p.size()); };
    auto in = tun_;
    pump_ = std::make_unique<nt::TunPump>(
        tunFd_,
        [in](const uint8_t* p, size_t n) {
          in->Deliver({p, p + n});
        },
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
  for (bool viaReceiver : {false, true}) {
    SCOPED_TRACE(viaReceiver ? "fed by the tunnel's reader" : "fed by the pump");
    Connect(viaReceiver);
    nt::TcpServer srv(kHost, [](int fd) {
      std::vector<uint8_t> buf(kTotal);
      for (size_t i = 0; i < kTotal; i++) buf[i] = nt::PatternByte(i);
      (void)send(fd, buf.data(), buf.size(), MSG_NOSIGNAL);
    });
    auto [stop, cancel] = Context::WithCancel(Context::Background());
    Process proc;
    LoopThread loop;
    std::promise<size_t> received;
    auto fut = startBridge(stop, proc.outputs(), tun_, fastHealth(), [&, port = srv.Port()] {
      // The proxy dials through the current tunnel from its own loop; do it
      // off the runner's thread.
      std::thread([&, port] {
        size_t got = 0;
        bool intact = true;
        {
          auto conn =
              proxy::dialBlocking(*proc.tunnel.Load(), loop, "svc.test:" + std::to_string(port));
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
    EXPECT_EQ(tun_->HasReceiver(), viaReceiver);
    EXPECT_GT(proc.bytes.in.load(), kTotal);
    EXPECT_GT(proc.bytes.out.load(), 0u);
    cancel();
    ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(fut.get().err.Is(engine::runtimex::ErrCanceled));
    // The receiver holds the tunnel: the ended session lets go of it.
    EXPECT_FALSE(tun_->HasReceiver());
  }
}

// A proxy connection through a session that ended stays a valid object
// while the next session is up: it fails, the new session carries traffic.
TEST_F(BridgePeerTest, ConnectionThroughAnEndedSessionFailsCleanly) {
  // The old connection's server side never hears of its end: it stops
  // with the test.
  std::atomic<bool> finished{false};
  nt::TcpServer srv(kHost, [&finished](int fd) {
    std::array<uint8_t, 4096> buf;
    while (!finished) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 50) == 0) continue;
      ssize_t n = recv(fd, buf.data(), buf.size(), 0);
      if (n <= 0 || send(fd, buf.data(), static_cast<size_t>(n), MSG_NOSIGNAL) != n) return;
    }
  });
  const std::string target = "svc.test:" + std::to_string(srv.Port());
  Process proc;
  LoopThread loop;
  HealthCheck quiet;  // no tick within the test
  auto echoes = [&](proxy::BlockingStream& conn) {
    const uint8_t ping[4] = {'p', 'i', 'n', 'g'};
    uint8_t back[4] = {};
    if (conn.Write(ping, sizeof ping, 5s)) return false;
    auto n = conn.Read(back, sizeof back, 5s);
    return n.Ok() && *n == sizeof back && std::equal(back, back + 4, ping);
  };

  auto [stop1, cancel1] = Context::WithCancel(Context::Background());
  std::promise<void> up1;
  auto fut1 = startBridge(stop1, proc.outputs(), tun_, quiet, [&] { up1.set_value(); });
  ASSERT_EQ(up1.get_future().wait_for(10s), std::future_status::ready);
  auto old = proxy::dialBlocking(*proc.tunnel.Load(), loop, target);
  ASSERT_TRUE(old.Ok()) << old.Err().Text();
  EXPECT_TRUE(echoes(**old));
  cancel1();
  ASSERT_EQ(fut1.wait_for(10s), std::future_status::ready);

  Connect();
  auto [stop2, cancel2] = Context::WithCancel(Context::Background());
  std::promise<void> up2;
  auto fut2 = startBridge(stop2, proc.outputs(), tun_, quiet, [&] { up2.set_value(); });
  ASSERT_EQ(up2.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(echoes(**old));
  (*old)->Close();
  old->reset();
  auto fresh = proxy::dialBlocking(*proc.tunnel.Load(), loop, target);
  ASSERT_TRUE(fresh.Ok()) << fresh.Err().Text();
  EXPECT_TRUE(echoes(**fresh));
  fresh->reset();
  cancel2();
  ASSERT_EQ(fut2.wait_for(10s), std::future_status::ready);
  finished = true;
}

TEST_F(BridgePeerTest, HealthCheckEndsAfterThreeSilentChecks) {
  dns_->ReplyWith([](int) { return nt::DnsResponder::kSilent; });
  auto [stop, cancel] = Context::WithCancel(Context::Background());
  const auto start = Clock::now();
  Process proc;
  auto fut = startBridge(stop, proc.outputs(), tun_, fastHealth());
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
    // Answers are counted on either way into the stack.
    Connect(/*offersReceiver=*/c.rcode != 3);
    dns_->ReplyWith([rcode = c.rcode](int) { return rcode; });
    const int before = dns_->Queries("health.test");
    auto [stop, cancel] = Context::WithCancel(Context::Background());
    Process proc;
    auto fut = startBridge(stop, proc.outputs(), tun_, fastHealth());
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
