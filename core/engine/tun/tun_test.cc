/*
 * Runs TUN and its start-up code without a server. Start gets a fake connection and a wiring
 * function that launches a single scripted worker in place of the real layers; the worker drives
 * the session manager into success, failure or silence. The tests then check what Start, Read,
 * Write, Close and Roam return, along with the traces left in shared counters: how often the
 * connection was closed and how many workers still run. Those counters live in the fixture, which
 * the worker uses through a plain pointer, so a fixture has to outlive the TUN started from it.
 */
#include "core/engine/tun/tun.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "core/engine/bytesx/bytesx.h"
#include "core/engine/model/capture_logger.h"
#include "core/engine/tlssession/messages.h"
#include "core/engine/tlssession/tls.h"
#include "core/engine/tun/starter.h"

namespace engine::tun {
namespace {

using namespace std::chrono_literals;

// A connection on which nothing ever arrives: a read blocks until Close and then fails, while
// writes and deadlines succeed without effect.
class FakeConn final : public networkio::FramingConn {
 public:
  // Counts each call, not just the first. A test that expects 1 therefore also shows that TUN's
  // once-only Close holds, since a failed Start closes explicitly and the TUN's destructor closes
  // again.
  Error Close() override {
    closes++;
    closed.Fire();
    return Error();
  }
  model::Addr LocalAddr() const override { return {network, "10.0.0.2:50000"}; }
  Result<std::vector<uint8_t>> ReadRawPacket() override {
    closed.Wait();
    return model::ErrNetClosed;
  }
  model::Addr RemoteAddr() const override { return {network, "10.0.0.1:1194"}; }
  Error SetReadDeadline(model::Deadline) override { return Error(); }
  Error SetWriteDeadline(model::Deadline) override { return Error(); }
  Error WriteRawPacket(std::span<const uint8_t>) override { return Error(); }

  // Set this before Start: TUN copies the network name in its constructor, and Roam later decides
  // between moving and ending by that copy.
  std::string network = "udp";
  std::atomic<int> closes{0};
  runtimex::Signal closed;
};

// What the fake session does once its workers start.
enum class Peer {
  kReadyEcho,
  kReadyThenDie,
  kReadyThenExits,
  kBadAuth,
  kSilent,
  // Ends without reporting a failure, so Start finds the failure queue empty and blames the ended
  // connection.
  kHangsUp,
  kRefusesAsItHangsUp
};

struct Fixture {
  std::shared_ptr<model::CaptureLogger> log = std::make_shared<model::CaptureLogger>();
  std::shared_ptr<FakeConn> conn = std::make_shared<FakeConn>();
  std::atomic<int> workersRunning{0};
  std::optional<config::Config> cfg;
  // Stored by the wiring on the thread that calls Start, so a test can read it as soon as Start
  // has returned.
  std::shared_ptr<session::Manager> sm;  // the session's, once wired

  // `adjust` edits the options before the config is built from them. It must leave options that
  // NewConfig accepts, because the result is dereferenced directly.
  explicit Fixture(std::function<void(config::OpenVPNOptions&)> adjust = nullptr) {
    config::OpenVPNOptions o;
    o.Cipher = "AES-256-GCM";
    o.Auth = "SHA1";
    o.Proto = "udp";
    if (adjust) adjust(o);
    cfg.emplace(*config::NewConfig({config::WithOpenVPNOptions(o), config::WithLogger(log)}));
  }

  // The returned function captures this fixture and the worker keeps using it until it finishes.
  // Only TUN's Close, which waits for the workers, marks the point after which the fixture may go
  // away.
  WiringFn Wiring(Peer peer) {
    return
        [this, peer](const config::Config&, workers::Manager& m,
                     std::shared_ptr<networkio::FramingConn>, std::shared_ptr<session::Manager> sm,
                     std::shared_ptr<PacketQueue> down, std::shared_ptr<PacketQueue> up) {
          // Counted before the worker is launched, so the count cannot miss a worker that has not
          // been scheduled yet.
          workersRunning++;
          this->sm = sm;
          m.StartWorker([this, peer, &m, sm, down, up] {
            const runtimex::Signal& stop = m.ShouldShutdown();
            if (peer == Peer::kBadAuth) sm->ReportFailure(tlssession::ErrBadAuth);
            if (peer == Peer::kRefusesAsItHangsUp) {
              // The connection ends first; the TLS layer's reason comes once
              // the starter has seen that end (and closed the connection).
              m.StartShutdown();
              // Start closes the connection once it has seen the shutdown, and that fires this
              // signal. Reporting only now forces the order under test: the end is noticed first,
              // the reason follows. The 5 s limit keeps a Start that never closes from hanging the
              // test.
              conn->closed.Wait(5s);
              sm->ReportFailure(tlssession::ErrCertRefused.WithDetail("CN=x"));
            }
            if (peer == Peer::kReadyEcho || peer == Peer::kReadyThenDie ||
                peer == Peer::kReadyThenExits) {
              model::TunnelInfo ti;
              ti.IP = "10.8.0.6";
              ti.DNS = {"10.8.0.1"};
              // Stored before the state change that makes the session ready, so the inner address
              // is in place by the time Start returns.
              sm->UpdateTunnelInfo(ti);
              sm->SetNegotiationState(model::S_GENERATED_KEYS);
            }
            if (peer == Peer::kReadyThenExits) {
              // As the TLS layer does on the server's "RESTART".
              sm->SetEndReason(session::ErrServerExit.WithDetail("RESTART"));
              sm->SetEndReason(session::ErrPingRestart);  // the first reason stays
            }
            if (peer == Peer::kReadyEcho) {
              // A data channel that hands every packet straight back.
              while (auto p = down->Recv(&stop)) {
                if (!up->Send(std::move(*p), &stop)) break;
              }
            } else if (peer != Peer::kReadyThenDie && peer != Peer::kReadyThenExits &&
                       peer != Peer::kHangsUp && peer != Peer::kRefusesAsItHangsUp) {
              // Only kBadAuth and kSilent get here. They stay alive until Start gives up and
              // closes, which shows that Start itself stops the workers.
              stop.Wait();
            }
            // Must come before OnWorkerDone: Close returns once the workers are reported done, and
            // tests expect to read 0 right after it.
            workersRunning--;
            m.OnWorkerDone("fake");
            m.StartShutdown();
          });
        };
  }

  // Passes no answer time-out, so a silent peer runs into `timeout` and is reported as "tls
  // timeout", not as ErrNoAnswer.
  Result<std::shared_ptr<TUN>> Start(Peer peer, const runtimex::Context& ctx,
                                     runtimex::Clock::duration timeout = 10s) {
    return TunStarter::Start(ctx, conn, *cfg, Wiring(peer), timeout);
  }
};

// Each row drives Start to one of its exits and checks the exact text, the error's identity, the
// logged warning and the clean-up.
TEST(StartTUNTest, HandshakeFailuresCloseEverything) {
  struct Case {
    const char* name;
    Peer peer;
    runtimex::Clock::duration handshakeTimeout;
    std::optional<runtimex::Clock::duration> ctxTimeout;
    bool canceled;
    std::string wantErr;
  } cases[] = {
      {"server refuses", Peer::kBadAuth, 10s, std::nullopt, false,
       "openvpn handshake error: server says: bad auth"},
      {"no answer", Peer::kSilent, 50ms, std::nullopt, false,
       "openvpn handshake error: tls timeout"},
      {"caller's time-out first", Peer::kSilent, 10s, 50ms, false,
       "openvpn handshake error: context deadline exceeded"},
      {"caller cancels", Peer::kSilent, 10s, std::nullopt, true,
       "openvpn handshake error: context canceled"},
      // The server closed the connection: no waiting for the time-out.
      {"connection ends", Peer::kHangsUp, 10s, std::nullopt, false,
       "openvpn handshake error: the connection ended before the handshake completed"},
      // Over TCP a server hangs up on the alert of a refused certificate.
      {"connection ends as the server is refused", Peer::kRefusesAsItHangsUp, 10s, std::nullopt,
       false, "openvpn handshake error: server certificate refused: CN=x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto [ctx, cancel] =
        c.ctxTimeout
            ? runtimex::Context::WithTimeout(runtimex::Context::Background(), *c.ctxTimeout)
            : runtimex::Context::WithCancel(runtimex::Context::Background());
    // Cancelled before Start is called, so the context has already ended when Start first waits.
    if (c.canceled) cancel();
    auto t = f.Start(c.peer, ctx, c.handshakeTimeout);
    cancel();
    ASSERT_FALSE(t.Ok());
    EXPECT_EQ(t.Err().Text(), c.wantErr);
    EXPECT_TRUE(t.Err().Is(ErrHandshake));
    // The session's own failure stays recognisable through the wrapping.
    EXPECT_EQ(t.Err().Is(tlssession::ErrBadAuth), c.peer == Peer::kBadAuth);
    EXPECT_TRUE(f.log->Has("warn", c.wantErr));
    // In the rows where the connection ends, Start calls Close early to collect a late reason and
    // again on its way out; the connection must still see one call.
    EXPECT_EQ(f.conn->closes.load(), 1);
    EXPECT_EQ(f.workersRunning.load(), 0);
  }
}

// A server with tls-auth or tls-crypt says nothing to a client with another
// key: the error says what that silence likely means.
TEST(StartTUNTest, SilenceUnderAStaticKeyIsExplained) {
  struct Case {
    const char* name;
    bool crypt;
    const char* want;
  } cases[] = {
      {"tls-auth", false,
       "openvpn handshake error: tls timeout: no answer from the server; its tls-auth key or key "
       "direction may "
       "differ from ours"},
      {"tls-crypt", true,
       "openvpn handshake error: tls timeout: no answer from the server; its tls-crypt key may "
       "differ from ours"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Start only looks at whether a key is set, so the filler bytes do not matter. With
    // TLSCryptKey empty the hint names the tls-auth key or its direction, otherwise the tls-crypt
    // key.
    Fixture f([&](config::OpenVPNOptions& o) {
      (c.crypt ? o.TLSCryptKey : o.TLSAuthKey) = std::vector<uint8_t>(256, 7);
    });
    auto t = f.Start(Peer::kSilent, runtimex::Context::Background(), 50ms);
    ASSERT_FALSE(t.Ok());
    EXPECT_EQ(t.Err().Text(), c.want);
    EXPECT_TRUE(t.Err().Is(ErrHandshake));
  }
}

TEST(StartTUNTest, SessionCreationFailureClosesTheConnection) {
  Fixture f;
  Error broken = Error::NewError("entropy gone");
  // Installed after the fixture has built its config, so the failing random source hits the
  // creation of the session manager. Start returns before any TUN exists and before the wiring
  // runs, hence one close and no workers.
  bytesx::ScopedRandomSource rnd([&](std::span<uint8_t>) { return broken; });
  auto t = f.Start(Peer::kReadyEcho, runtimex::Context::Background());
  ASSERT_FALSE(t.Ok());
  EXPECT_NE(t.Err().Text().find("entropy gone"), std::string::npos) << t.Err().Text();
  EXPECT_EQ(f.conn->closes.load(), 1);
  EXPECT_EQ(f.workersRunning.load(), 0);
}

class TUNTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto t = f_.Start(Peer::kReadyEcho, runtimex::Context::Background());
    ASSERT_TRUE(t.Ok()) << t.Err().Text();
    tun_ = *t;
  }
  // Declared before `tun_` so that it is destroyed after it: the TUN's destructor waits for the
  // worker, which still touches this fixture.
  Fixture f_;
  std::shared_ptr<TUN> tun_;
};

TEST_F(TUNTest, LocalAddrIsTheInnerAddressWithoutPort) {
  EXPECT_EQ(tun_->LocalAddr().String(), "10.8.0.6");
  EXPECT_EQ(tun_->LocalAddr().Network(), "udp");
}

TEST_F(TUNTest, TunnelInfoIsWhatTheServerPushed) {
  auto ti = tun_->TunnelInfo();
  EXPECT_EQ(ti.IP, "10.8.0.6");
  EXPECT_EQ(ti.DNS, std::vector<std::string>{"10.8.0.1"});
}

TEST_F(TUNTest, ReadsNeverMixTwoPackets) {
  std::vector<uint8_t> a(25), b(7, 0xBB);
  for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<uint8_t>(i);
  std::thread writer([&] {
    EXPECT_EQ(*tun_->Write(a), 25u);
    EXPECT_EQ(*tun_->Write(b), 7u);
  });
  uint8_t small[10];
  std::vector<uint8_t> got;
  // The 25-byte packet leaves 15 and then 5 bytes behind. The third read returns 5 although the
  // buffer holds 10, even if the second packet is already queued.
  for (size_t want : {10u, 10u, 5u}) {
    auto n = tun_->Read(small);
    ASSERT_TRUE(n.Ok());
    ASSERT_EQ(*n, want);
    got.insert(got.end(), small, small + *n);
  }
  EXPECT_EQ(got, a);
  std::vector<uint8_t> big(65535);
  auto n = tun_->Read(big);
  ASSERT_TRUE(n.Ok());
  EXPECT_EQ(std::vector<uint8_t>(big.begin(), big.begin() + *n), b);
  writer.join();
}

TEST_F(TUNTest, CloseWakesBlockedReadsAndWritesAndWaitsForWorkers) {
  std::thread reader([&] {
    std::vector<uint8_t> buf(100);
    auto n = tun_->Read(buf);
    ASSERT_FALSE(n.Ok());
    EXPECT_EQ(n.Err().Text(), "use of closed network connection");
  });
  // Give the reader a moment to block; the result is the same if it has not.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(tun_->Close());
  reader.join();
  EXPECT_EQ(f_.workersRunning.load(), 0);
  EXPECT_EQ(f_.conn->closes.load(), 1);
  // A second Close reports no error and does nothing, so the close count stays at 1.
  EXPECT_FALSE(tun_->Close());
  EXPECT_EQ(f_.conn->closes.load(), 1);
  auto w = tun_->Write({1, 2, 3});
  ASSERT_FALSE(w.Ok());
  EXPECT_TRUE(w.Err().Is(model::ErrNetClosed));
  std::vector<uint8_t> buf(10);
  EXPECT_TRUE(tun_->Read(buf).Err().Is(model::ErrNetClosed));
}

// The bridge's pumps see why the session ended, whichever of them notices.
TEST(TUNEndTest, SessionEndingOnItsOwnEndsReadsAndWrites) {
  struct Case {
    const char* name;
    Peer peer;
    std::string readErr, writeErr;
  } cases[] = {
      {"no reason given", Peer::kReadyThenDie, "EOF", "use of closed network connection"},
      {"the server's exit notification", Peer::kReadyThenExits, "server exit notification: RESTART",
       "server exit notification: RESTART"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto t = f.Start(c.peer, runtimex::Context::Background());
    ASSERT_TRUE(t.Ok()) << t.Err().Text();
    std::vector<uint8_t> buf(100);
    // Returns once the worker has shut down, so the calls below find the session already ended.
    // Without a recorded reason each falls back to its own error: EOF for reads, the
    // closed-connection error for writes.
    auto n = (*t)->Read(buf);
    ASSERT_FALSE(n.Ok());
    EXPECT_EQ(n.Err().Text(), c.readErr);
    std::vector<std::vector<uint8_t>> batch;
    auto b = (*t)->ReadBatch(batch, 8);
    ASSERT_FALSE(b.Ok());
    EXPECT_EQ(b.Err().Text(), c.readErr);
    auto w = (*t)->Write({1});
    ASSERT_FALSE(w.Ok());
    EXPECT_EQ(w.Err().Text(), c.writeErr);
    if (c.peer == Peer::kReadyThenExits) EXPECT_TRUE(w.Err().Is(session::ErrServerExit));
    (*t)->Close();
    EXPECT_EQ(f.conn->closes.load(), 1);
    // Closed by its owner: the owner's error, not the session's.
    EXPECT_TRUE((*t)->Read(buf).Err().Is(model::ErrNetClosed));
  }
}

// The system's side of a roam: the socket it opens towards the server, or
// its refusal when it has no way there.
class RoamDialer final : public model::Dialer {
 public:
  class Socket final : public model::NetConn {
   public:
    explicit Socket(std::string local) : local_(std::move(local)) {}
    Result<size_t> Read(std::span<uint8_t>) override { return model::ErrNetClosed; }
    Result<size_t> Write(std::span<const uint8_t> d) override { return d.size(); }
    Error Close() override { return {}; }
    model::Addr LocalAddr() const override { return {"udp", local_}; }
    model::Addr RemoteAddr() const override { return {"udp", "10.0.0.1:1194"}; }
    Error SetReadDeadline(model::Deadline) override { return {}; }
    Error SetWriteDeadline(model::Deadline) override { return {}; }

   private:
    std::string local_;
  };

  // An empty `local` makes every dial fail as unreachable; otherwise it is the address the new
  // socket reports as its own.
  explicit RoamDialer(std::string local) : local_(std::move(local)) {}
  Result<std::shared_ptr<model::NetConn>> DialContext(const runtimex::Context&,
                                                      std::string_view network,
                                                      std::string_view address) override {
    // Recorded before the refusal, so the test can check the target of failed dials too.
    dialled = std::string(network) + " " + std::string(address);
    if (local_.empty()) {
      return Error::Carrying("dial udp " + std::string(address) + ": network is unreachable",
                             {model::ErrNetUnreachable});
    }
    return std::shared_ptr<model::NetConn>(std::make_shared<Socket>(local_));
  }
  std::string dialled;

 private:
  std::string local_;
};

// A roam moves a UDP session to a new socket and asks for an answer when
// the system reaches the server from another address now, and ends a TCP
// session then; from the same address, or without a way to the server,
// nothing changes.
TEST(TUNRoamTest, NewAddressMovesOrEnds) {
  using Roamed = TUN::Roamed;
  struct Case {
    const char* name;
    const char* proto;
    const char* newLocal;        // "" when the system has no way to the server
    std::optional<Roamed> want;  // none: fails
  } cases[] = {
      {"udp: another address", "udp", "10.0.0.9:4000", Roamed::kMoved},
      {"udp: the same address", "udp", "10.0.0.2:4000", Roamed::kSameAddress},
      {"udp: no way to the server", "udp", "", std::nullopt},
      {"tcp: another address", "tcp", "10.0.0.9:4000", Roamed::kEnded},
      {"tcp: the same address", "tcp", "10.0.0.2:4000", Roamed::kSameAddress},
      {"tcp: no way to the server", "tcp", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.conn->network = c.proto;
    auto t = f.Start(Peer::kReadyEcho, runtimex::Context::Background());
    ASSERT_TRUE(t.Ok()) << t.Err().Text();
    RoamDialer dialer(c.newLocal);
    Result<Roamed> got = (*t)->Roam(dialer);
    // The dial is UDP for TCP sessions as well, since it only serves to learn the local address.
    EXPECT_EQ(dialer.dialled, "udp 10.0.0.1:1194");
    ASSERT_EQ(got.Ok(), c.want.has_value()) << (got.Ok() ? "" : got.Err().Text());
    if (!got.Ok()) EXPECT_TRUE(got.Err().Is(model::ErrNetUnreachable));
    if (got.Ok()) EXPECT_EQ(*got, *c.want);
    const bool moved = got.Ok() && *got == Roamed::kMoved;
    const bool ended = got.Ok() && *got == Roamed::kEnded;
    // A move replaces the old connection and closes it. An ended TCP session has only begun its
    // workers' shutdown here; its connection is closed by Close below.
    EXPECT_EQ(f.conn->closes.load(), moved ? 1 : 0);
    auto probe = f.sm->ProbeRequests().TryRecv();
    EXPECT_EQ(probe.has_value(), moved);
    if (probe) EXPECT_EQ(*probe, "after a network change");
    EXPECT_EQ((*t)->Done().Fired(), ended);
    if (ended) {
      std::vector<uint8_t> buf(100);
      auto n = (*t)->Read(buf);
      ASSERT_FALSE(n.Ok());
      EXPECT_TRUE(n.Err().Is(session::ErrNetworkChanged));
      EXPECT_EQ(n.Err().Text(),
                "the network changed: the server is reached from 10.0.0.9 now, not 10.0.0.2");
    }
    if (moved) {
      EXPECT_TRUE(f.log->Has(
          "info", "network change: the session goes on from 10.0.0.9:4000 (was 10.0.0.2:50000)"));
    }
    (*t)->Close();
  }
}

}  // namespace
}  // namespace engine::tun
