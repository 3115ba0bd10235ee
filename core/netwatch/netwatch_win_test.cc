/*
 * Tests the IP Helper watcher by handing it three fake system functions and delivering address and
 * route news by hand. The small builders make the rows, the fake keeps the callbacks and context
 * pointers that WatchIpHelper registers, and the tests call them and compare the reported changes
 * as text. The last test registers with the real system instead and is skipped where that refuses.
 */
#include "core/netwatch/netwatch_win.h"

#include <gtest/gtest.h>
#include <ws2tcpip.h>

#include <string>
#include <vector>

namespace core::netwatch {
namespace {

SOCKADDR_INET v4(const char* text) {
  SOCKADDR_INET a{};
  a.si_family = AF_INET;
  inet_pton(AF_INET, text, &a.Ipv4.sin_addr);
  return a;
}

SOCKADDR_INET v6(const char* text) {
  SOCKADDR_INET a{};
  a.si_family = AF_INET6;
  inet_pton(AF_INET6, text, &a.Ipv6.sin6_addr);
  return a;
}

MIB_UNICASTIPADDRESS_ROW address(SOCKADDR_INET a, uint8_t prefix) {
  MIB_UNICASTIPADDRESS_ROW r{};
  r.Address = a;
  r.OnLinkPrefixLength = prefix;
  r.InterfaceIndex = 7;
  return r;
}

MIB_IPFORWARD_ROW2 route(SOCKADDR_INET dst, uint8_t prefix, bool loopback = false) {
  MIB_IPFORWARD_ROW2 r{};
  r.DestinationPrefix.Prefix = dst;
  r.DestinationPrefix.PrefixLength = prefix;
  // The next hop is IPv4 even when `dst` is IPv6; the texts the test expects hold just the
  // destination and prefix.
  r.NextHop = v4("192.168.1.1");
  r.InterfaceIndex = 7;
  r.Loopback = loopback;
  return r;
}

// A stand-in for the IP Helper: it keeps the callbacks it was given and
// calls them as the system would.
struct FakeIpHelper {
  PUNICAST_IPADDRESS_CHANGE_CALLBACK onAddress = nullptr;
  PIPFORWARD_CHANGE_CALLBACK onRoute = nullptr;
  PVOID addressContext = nullptr, routeContext = nullptr;
  ADDRESS_FAMILY families[2] = {};
  NETIO_STATUS routeStatus = NO_ERROR;
  std::vector<HANDLE> cancelled;

  // The lambdas capture `this`, so the fake has to outlive the watcher, which cancels through
  // them. The handles 1 and 2 differ so that a test can tell which registration was cancelled, and
  // in what order.
  IpHelper Api() {
    return {[this](ADDRESS_FAMILY f, PUNICAST_IPADDRESS_CHANGE_CALLBACK cb, PVOID ctx, BOOLEAN,
                   HANDLE* h) {
              families[0] = f;
              onAddress = cb;
              addressContext = ctx;
              *h = reinterpret_cast<HANDLE>(1);
              return NETIO_STATUS(NO_ERROR);
            },
            [this](ADDRESS_FAMILY f, PIPFORWARD_CHANGE_CALLBACK cb, PVOID ctx, BOOLEAN, HANDLE* h) {
              families[1] = f;
              onRoute = cb;
              routeContext = ctx;
              *h = reinterpret_cast<HANDLE>(2);
              // Handle 2 is written even when this status is an error, which lets a test check
              // that the handle of a failed registration is not cancelled.
              return routeStatus;
            },
            [this](HANDLE h) {
              cancelled.push_back(h);
              return NETIO_STATUS(NO_ERROR);
            }};
  }
};

// A laptop moving from one network to another, as the IP Helper tells it:
// the old address and its routes go, the new ones come; link-local,
// loopback and multicast news say nothing.
TEST(IpHelperWatcher, RoamAsTheSystemTellsIt) {
  FakeIpHelper fake;
  std::vector<std::string> got;
  auto w = WatchIpHelper(fake.Api(), [&](const Change& c) { got.push_back(Describe(c)); });
  ASSERT_TRUE(w.Ok()) << w.Err().Text();
  // AF_UNSPEC asks for IPv4 and IPv6 news in one registration.
  EXPECT_EQ(fake.families[0], AF_UNSPEC);
  EXPECT_EQ(fake.families[1], AF_UNSPEC);
  ASSERT_NE(fake.onAddress, nullptr);
  ASSERT_NE(fake.onRoute, nullptr);

  // `r` is a copy that lives for this call alone, so the callback has to take what it needs from
  // the row before it returns.
  auto addr = [&](MIB_UNICASTIPADDRESS_ROW r, MIB_NOTIFICATION_TYPE t) {
    fake.onAddress(fake.addressContext, &r, t);
  };
  auto rt = [&](MIB_IPFORWARD_ROW2 r, MIB_NOTIFICATION_TYPE t) {
    fake.onRoute(fake.routeContext, &r, t);
  };
  addr(address(v4("192.168.1.20"), 24), MibDeleteInstance);
  rt(route(v4("0.0.0.0"), 0), MibDeleteInstance);
  addr(address(v4("169.254.3.4"), 16), MibAddInstance);
  addr(address(v6("fe80::1c2b:3d4e:5f60:7182"), 64), MibAddInstance);
  addr(address(v4("10.0.0.7"), 24), MibAddInstance);
  addr(address(v6("2001:db8:5::7"), 64), MibParameterNotification);
  rt(route(v4("10.0.0.0"), 24), MibAddInstance);
  rt(route(v4("0.0.0.0"), 0), MibAddInstance);
  rt(route(v4("224.0.0.0"), 4), MibAddInstance);
  rt(route(v6("ff00::"), 8), MibAddInstance);
  rt(route(v4("127.0.0.0"), 8, true), MibAddInstance);
  rt(route(v6("::"), 0), MibParameterNotification);
  // The initial notification comes without a row: the callbacks must accept null and report
  // nothing.
  fake.onAddress(fake.addressContext, nullptr, MibInitialNotification);
  fake.onRoute(fake.routeContext, nullptr, MibInitialNotification);

  // Twelve rows went in and seven texts come out, in order of arrival: two link-local addresses,
  // two multicast routes and the loopback route are dropped.
  EXPECT_EQ(got, (std::vector<std::string>{
                     "address removed 192.168.1.20/24", "route removed 0.0.0.0/0",
                     "address added 10.0.0.7/24", "address changed 2001:db8:5::7/64",
                     "route added 10.0.0.0/24", "route added 0.0.0.0/0", "route changed ::/0"}));
  // Both cancels must have happened by the time this returns, in the order of registration.
  w->reset();
  EXPECT_EQ(fake.cancelled,
            (std::vector<HANDLE>{reinterpret_cast<HANDLE>(1), reinterpret_cast<HANDLE>(2)}));
}

// A registration the system refuses fails the watcher and cancels what
// was registered before it.
TEST(IpHelperWatcher, RefusedRegistration) {
  FakeIpHelper fake;
  fake.routeStatus = ERROR_NOT_SUPPORTED;
  auto w = WatchIpHelper(fake.Api(), [](const Change&) {});
  ASSERT_FALSE(w.Ok());
  EXPECT_EQ(w.Err().Text(), "NotifyRouteChange2: error " + std::to_string(ERROR_NOT_SUPPORTED));
  // Handle 2 is absent because its registration failed; handle 1 had succeeded and must not be
  // leaked.
  EXPECT_EQ(fake.cancelled, std::vector<HANDLE>{reinterpret_cast<HANDLE>(1)});
}

// The system's own: it registers (or says why not, as Wine may) and
// cancels cleanly.
TEST(IpHelperWatcher, SystemRegistersAndCancels) {
  auto w = WatchSystem([](const Change&) {});
  // GTEST_SKIP returns from the test, so the reset below is not reached without a watcher.
  if (!w.Ok()) GTEST_SKIP() << "the IP Helper refused: " << w.Err().Text();
  w->reset();
}

}  // namespace
}  // namespace core::netwatch
