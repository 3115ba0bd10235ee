#include "core/proxy/http_transport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/proxy/test_util.h"

namespace core::proxy {
namespace {

using engine::runtimex::Clock;
using std::chrono::seconds;

// A transport whose dialer hands out in-memory connections and counts them,
// on a clock the test moves.
struct PoolFixture {
  int dials = 0;
  Clock::time_point now = Clock::time_point() + std::chrono::hours(1);
  std::unique_ptr<Transport> t;
  PoolFixture(size_t total = 64, size_t perHost = 2) {
    TransportOptions o;
    o.maxIdleConns = total;
    o.maxIdleConnsPerHost = perHost;
    o.dial = [this](const engine::runtimex::Context&, std::string_view, std::string_view) {
      ++dials;
      return engine::Result<std::unique_ptr<Conn>>(std::unique_ptr<Conn>(new MemConn("")));
    };
    o.now = [this] { return now; };
    t = std::make_unique<Transport>(o);
  }
  Upstream get(const std::string& host) {
    auto r = t->Get("http", host);
    EXPECT_TRUE(r.Ok());
    return std::move(*r);
  }
};

TEST(Transport, ReusesIdleConnectionPerHost) {
  PoolFixture f;
  Upstream a = f.get("a:80");
  EXPECT_FALSE(a.reused);
  a.leftover = "HTTP/1.1 200";  // kept with the connection
  f.t->Put(std::move(a));
  Upstream again = f.get("a:80");
  EXPECT_TRUE(again.reused);
  EXPECT_EQ(again.leftover, "HTTP/1.1 200");
  EXPECT_EQ(f.dials, 1);
  Upstream other = f.get("b:80");  // another host never shares
  EXPECT_EQ(f.dials, 2);
  EXPECT_FALSE(other.reused);
}

TEST(Transport, IdleLimits) {
  struct Case {
    const char* name;
    size_t total, perHost;
    std::vector<std::string> put;  // hosts of connections returned, in order
    size_t idleAfter;
  };
  const std::vector<Case> cases = {
      {"two per host", 64, 2, {"a:80", "a:80", "a:80"}, 2},
      {"per host counted apart", 64, 2, {"a:80", "a:80", "b:80", "b:80"}, 4},
      {"total cap", 3, 2, {"a:80", "b:80", "c:80", "d:80", "e:80"}, 3},
      {"pooling off", 0, 2, {"a:80"}, 0},
  };
  for (const auto& c : cases) {
    PoolFixture f(c.total, c.perHost);
    std::vector<Upstream> ups;
    for (const auto& h : c.put) ups.push_back(f.get(h));
    for (auto& u : ups) {
      f.t->Put(std::move(u));
      f.now += seconds(1);
    }
    EXPECT_EQ(f.t->IdleCount(), c.idleAfter) << c.name;
  }
}

TEST(Transport, TotalCapEvictsOldest) {
  PoolFixture f(2, 2);
  Upstream a = f.get("a:80"), b = f.get("b:80"), c = f.get("c:80");
  f.t->Put(std::move(a));
  f.now += seconds(1);
  f.t->Put(std::move(b));
  f.now += seconds(1);
  f.t->Put(std::move(c));
  int before = f.dials;
  EXPECT_FALSE(f.get("a:80").reused);  // evicted
  EXPECT_TRUE(f.get("b:80").reused);
  EXPECT_TRUE(f.get("c:80").reused);
  EXPECT_EQ(f.dials, before + 1);
}

TEST(Transport, IdleTimeoutDropsConnections) {
  PoolFixture f;
  f.t->Put(f.get("a:80"));
  f.now += seconds(59);
  EXPECT_EQ(f.t->IdleCount(), 1u);
  f.now += seconds(1);
  EXPECT_EQ(f.t->IdleCount(), 0u);
  EXPECT_FALSE(f.get("a:80").reused);
}

// On the real clock: an idle connection is closed when its time-out
// passes, even though the pool is not used again.
TEST(Transport, IdleConnectionClosedOnTime) {
  struct Watched : MemConn {
    explicit Watched(std::atomic<bool>* closed) : MemConn(""), closed_(closed) {}
    void Close() override {
      closed_->store(true);
      MemConn::Close();
    }
    std::atomic<bool>* closed_;
  };
  std::atomic<bool> closed{false};
  TransportOptions o;
  o.idleConnTimeout = std::chrono::milliseconds(100);
  o.dial = [&](const engine::runtimex::Context&, std::string_view, std::string_view) {
    return engine::Result<std::unique_ptr<Conn>>(std::unique_ptr<Conn>(new Watched(&closed)));
  };
  Transport t(o);
  auto up = t.Get("http", "a:80");
  ASSERT_TRUE(up.Ok());
  t.Put(std::move(*up));
  EXPECT_FALSE(closed.load());
  for (int i = 0; i < 200 && !closed.load(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(closed.load());
}

TEST(Transport, DialErrorIsReturned) {
  TransportOptions o;  // the real dialer: no tunnel is up
  Transport t(o);
  auto r = t.Get("http", "example.invalid:80");
  ASSERT_FALSE(r.Ok());
  EXPECT_TRUE(r.Err().Is(ErrTunnelNotReady));
  EXPECT_EQ(r.Err().Text(), "tunnel not ready");
}

}  // namespace
}  // namespace core::proxy
