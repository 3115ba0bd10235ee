#include "core/proxy/http_transport.h"

#include <gtest/gtest.h>

#include <utility>  // before Asio, which uses std::exchange

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include <chrono>
#include <optional>

#include "core/proxy/test_util.h"

namespace core::proxy {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Runs Get on `io` until it completes.
engine::Result<Upstream> awaitGet(asio::io_context& io, Transport& t, const std::string& host,
                                  const std::string& scheme = "http") {
  std::optional<engine::Result<Upstream>> got;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto r = co_await t.Get(scheme, host);
        got.emplace(std::move(r));
      },
      asio::detached);
  for (int i = 0; !got && i < 1000; i++) {
    io.restart();  // it stops whenever it runs out of work
    io.run_one_for(std::chrono::milliseconds(100));
  }
  if (!got) return engine::Error::NewError("Get did not complete");
  return std::move(*got);
}

// A network that hands out in-memory streams and counts them.
struct MemNet final : TunnelNet {
  int dials = 0;
  std::vector<std::shared_ptr<bool>> closed;  // per dial, in order
  void AsyncDial(Executor ex, std::string_view, std::string_view, engine::runtimex::Clock::duration,
                 DialHandler done) override {
    ++dials;
    closed.push_back(std::make_shared<bool>(false));
    std::unique_ptr<Stream> s = std::make_unique<MemStream>(ex, "", closed.back());
    asio::post(ex, [done, s = std::move(s)]() mutable { done({}, std::move(s)); });
  }
  engine::Result<std::vector<std::string>> LookupHost(const engine::runtimex::Context&,
                                                      std::string_view) override {
    return engine::Error::NewError("no names here");
  }
};

// A transport over a MemNet; the test drives the event loop itself.
struct PoolFixture {
  asio::io_context io;
  MemNet net;
  std::unique_ptr<Transport> t;

  explicit PoolFixture(size_t total = 64, size_t perHost = 2,
                       std::chrono::nanoseconds idle = std::chrono::seconds(60)) {
    TransportOptions o;
    o.maxIdleConns = total;
    o.maxIdleConnsPerHost = perHost;
    o.idleConnTimeout = idle;
    t = std::make_unique<Transport>(net, o);
  }
  engine::Result<Upstream> tryGet(const std::string& host) { return awaitGet(io, *t, host); }
  Upstream get(const std::string& host) {
    auto r = tryGet(host);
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
  EXPECT_EQ(f.net.dials, 1);
  Upstream other = f.get("b:80");  // another host never shares
  EXPECT_EQ(f.net.dials, 2);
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
    for (auto& u : ups) f.t->Put(std::move(u));
    EXPECT_EQ(f.t->IdleCount(), c.idleAfter) << c.name;
  }
}

TEST(Transport, TotalCapEvictsOldest) {
  PoolFixture f(2, 2);
  Upstream a = f.get("a:80"), b = f.get("b:80"), c = f.get("c:80");
  f.t->Put(std::move(a));
  f.t->Put(std::move(b));
  f.t->Put(std::move(c));
  EXPECT_TRUE(*f.net.closed[0]);  // a, the oldest, made room
  int before = f.net.dials;
  EXPECT_FALSE(f.get("a:80").reused);
  EXPECT_TRUE(f.get("b:80").reused);
  EXPECT_TRUE(f.get("c:80").reused);
  EXPECT_EQ(f.net.dials, before + 1);
}

// An idle connection is closed when its time-out passes, even though the
// pool is not used again.
TEST(Transport, IdleConnectionClosedOnTime) {
  PoolFixture f(64, 2, 100ms);
  f.t->Put(f.get("a:80"));
  EXPECT_FALSE(*f.net.closed[0]);
  auto start = std::chrono::steady_clock::now();
  while (!*f.net.closed[0] && std::chrono::steady_clock::now() - start < 5s) {
    f.io.restart();
    f.io.run_one_for(100ms);
  }
  EXPECT_TRUE(*f.net.closed[0]);
  EXPECT_EQ(f.t->IdleCount(), 0u);
  EXPECT_FALSE(f.get("a:80").reused);
}

TEST(Transport, DialErrorIsReturned) {
  asio::io_context io;
  CurrentTunnel none;
  Transport t(none);  // dials through the tunnel: none is up
  auto got = awaitGet(io, t, "example.invalid:80");
  ASSERT_FALSE(got.Ok());
  EXPECT_TRUE(got.Err().Is(ErrTunnelNotReady));
  EXPECT_EQ(got.Err().Text(), "tunnel not ready");
}

// An origin that takes the connection and never answers the ClientHello:
// the handshake's time-out is a deadline on the stream under it.
TEST(Transport, SilentTlsOriginTimesOut) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket accepted(io);
  acceptor.async_accept(accepted, [](boost::system::error_code) {});
  LoopbackNet net;
  TransportOptions o;
  o.tlsHandshakeTimeout = 200ms;
  Transport t(net, o);
  auto got =
      awaitGet(io, t, "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()), "https");
  ASSERT_FALSE(got.Ok());
  EXPECT_EQ(got.Err().Text(), "tls: handshake timeout");
}

}  // namespace
}  // namespace core::proxy
