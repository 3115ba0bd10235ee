#include "core/netstack/bridge.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/engine/runtimex/chan.h"
#include "core/netstack/netstack.h"
#include "core/tunnel_net.h"

namespace core::netstack {

using engine::Error;
using engine::Result;
using engine::runtimex::Chan;
using engine::runtimex::Clock;
using engine::runtimex::Context;
using engine::runtimex::SignalCase;

namespace {

constexpr size_t kPumpBuffer = 65535;

bool isIPv4(const std::string& s) {
  in_addr a;
  return inet_pton(AF_INET, s.c_str(), &a) == 1;
}

bool isIP(const std::string& s) {
  in6_addr a6;
  return isIPv4(s) || inet_pton(AF_INET6, s.c_str(), &a6) == 1;
}

// A proxy thread may have loaded activeNet just before a teardown cleared
// it; the handles of the last sessions stay allocated (their stacks are
// closed, so they only fail) so that such a late call never touches freed
// memory.
void retire(std::unique_ptr<Net> net) {
  static std::mutex mu;
  static std::deque<std::unique_ptr<Net>> retired;
  std::lock_guard<std::mutex> lock(mu);
  retired.push_back(std::move(net));
  while (retired.size() > 8) retired.pop_front();
}

}  // namespace

std::string Quote(std::string_view text) {
  static const char* hex = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::vector<std::string> StackDnsServers(const std::vector<std::string>& pushed) {
  std::vector<std::string> out;
  auto add = [&](const std::string& s) {
    if (out.size() >= 4 || !isIPv4(s)) return;
    for (const auto& have : out) {
      if (have == s) return;
    }
    out.push_back(s);
  };
  for (const auto& p : pushed) add(p);
  for (const auto& d : core::dnsServers) add(d);
  return out;
}

Error RunBridge(const Context& stop, std::shared_ptr<PacketTunnel> tun,
                const std::vector<std::string>& dnsServers, const std::function<void()>& onConnected,
                const HealthCheck& health) {
  // The inner address: host:port or a bare address.
  const std::string local = tun->LocalAddr();
  std::string host = local;
  if (auto colon = local.rfind(':'); colon != std::string::npos && !isIP(local)) {
    host = local.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);
    }
  }
  if (!isIP(host)) {
    tun->Close();
    return Error::NewError("bad tunnel ip " + Quote(local) + ": unable to parse IP");
  }

  auto created = Create({{host}, dnsServers, kStackMTU});
  if (!created.Ok()) {
    tun->Close();
    return created.Err();
  }
  std::shared_ptr<Device> device = std::move(created->device);
  std::unique_ptr<Net> net = std::move(created->net);

  auto [session, cancelSession] = Context::WithCancel(stop);
  // Each of the three threads puts at most one error, so none ever blocks
  // on it, even once nobody reads any more.
  Chan<Error> errs(3);

  auto tunnelToStack = [&errs, tun, device] {
    std::vector<uint8_t> buf(kPumpBuffer);
    Error err;
    for (;;) {
      auto n = tun->Read(buf);
      if (!n.Ok()) {
        err = n.Err().Wrap("tunnel read");
        break;
      }
      core::bytesIn.fetch_add(*n);
      std::span<const uint8_t> pkt(buf.data(), *n);
      auto w = device->WritePackets({&pkt, 1}, 0);
      if (!w.Ok()) {
        err = w.Err().Wrap("netstack write");
        break;
      }
    }
    errs.TrySend(err);
  };

  auto stackToTunnel = [&errs, tun, device] {
    std::vector<uint8_t> buf(kPumpBuffer);
    Error err;
    for (;;) {
      std::span<uint8_t> one(buf);
      size_t size = 0;
      auto n = device->ReadPackets({&one, 1}, {&size, 1}, 0);
      if (!n.Ok()) {
        err = n.Err().Wrap("netstack read");
        break;
      }
      if (*n == 0) continue;
      // The tunnel keeps the buffer it is given.
      std::vector<uint8_t> pkt(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(size));
      core::bytesOut.fetch_add(size);
      auto w = tun->Write(std::move(pkt));
      if (!w.Ok()) {
        err = w.Err().Wrap("tunnel write");
        break;
      }
    }
    errs.TrySend(err);
  };

  Net* netp = net.get();
  Context sessionCtx = session;
  auto checkHealth = [&errs, sessionCtx, netp, health] {
    int failures = 0;
    auto next = Clock::now() + health.period;
    for (;;) {
      if (engine::runtimex::Select({SignalCase(sessionCtx.Done())}, next) == 0) return;
      // A periodic tick: ticks missed while a lookup ran are skipped.
      next += health.period;
      if (auto now = Clock::now(); next <= now) next = now + health.period;
      auto [lookupCtx, cancelLookup] = Context::WithTimeout(sessionCtx, health.lookupTimeout);
      auto r = netp->LookupHost(lookupCtx, health.host);
      cancelLookup();
      if (sessionCtx.Done().Fired()) return;
      if (r.Ok()) {
        failures = 0;
        continue;
      }
      if (++failures >= health.maxFailures) {
        errs.TrySend(r.Err().Wrap("health check failed"));
        return;
      }
    }
  };

  std::vector<std::thread> threads;
  auto teardown = [&] {
    cancelSession();
    device->Close();
    tun->Close();
    for (auto& t : threads) t.join();
    retire(std::move(net));
  };
  try {
    threads.emplace_back(tunnelToStack);
    threads.emplace_back(stackToTunnel);
    threads.emplace_back(checkHealth);
  } catch (const std::system_error& e) {
    // Out of threads: this session fails and the supervisor tries again.
    teardown();
    return Error::NewError(std::string("cannot start the session's threads: ") + e.what());
  }

  core::activeNet().store(netp);
  onConnected();

  std::optional<Error> got;
  int which = engine::runtimex::Select({SignalCase(stop.Done()), errs.RecvCase(&got)});

  // Only this session's handle is cleared; a newer one stays.
  TunnelNet* expected = netp;
  core::activeNet().compare_exchange_strong(expected, nullptr);
  teardown();

  if (which == 0 || !got) return stop.Err();
  return *got;
}

}  // namespace core::netstack
