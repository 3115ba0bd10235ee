#include "core/netstack/bridge.h"

#include <boost/asio/ip/address.hpp>

#include <atomic>
#include <system_error>
#include <thread>

#include "core/engine/bytesx/bytesx.h"
#include "core/engine/runtimex/chan.h"
#include "core/engine/runtimex/coalesce.h"
#include "core/netstack/netstack.h"
#include "core/thread_name.h"
#include "core/tunnel_net.h"

namespace core::netstack {

using engine::Error;
using engine::Result;
using engine::runtimex::Chan;
using engine::runtimex::Clock;
using engine::runtimex::Context;
using engine::runtimex::SignalCase;

namespace {

// Most packets a pump moves in one go.
constexpr size_t kPumpBatch = 64;

bool isIPv4(const std::string& s) {
  boost::system::error_code ec;
  boost::asio::ip::make_address_v4(s, ec);
  return !ec;
}

bool isIP(const std::string& s) {
  boost::system::error_code ec;
  boost::asio::ip::make_address(s, ec);
  return !ec;
}

// True for an inbound IPv4 UDP datagram from port 53: a DNS answer,
// whatever its code.
bool isDnsAnswer(std::span<const uint8_t> p) {
  if (p.size() < 20 || (p[0] >> 4) != 4 || p[9] != 17) return false;
  const size_t ihl = static_cast<size_t>(p[0] & 0x0F) * 4;
  if (ihl < 20 || p.size() < ihl + 8) return false;
  return p[ihl] == 0 && p[ihl + 1] == 53;
}

// The tunnel as the pumps see it, counting the DNS answers that come out of
// it: any answer (REFUSED, NXDOMAIN and SERVFAIL included) shows the tunnel
// alive, so a server whose resolver knows only its own zone passes the
// health check.
class DnsAnswerWatch final : public PacketTunnel {
 public:
  explicit DnsAnswerWatch(std::shared_ptr<PacketTunnel> tun) : tun_(std::move(tun)) {}
  Result<size_t> ReadPackets(std::vector<std::vector<uint8_t>>& out, size_t max) override {
    const size_t from = out.size();
    auto n = tun_->ReadPackets(out, max);
    if (!n.Ok()) return n;
    Count(out, from);
    return n;
  }
  Result<size_t> WritePackets(std::vector<std::vector<uint8_t>>& packets) override {
    return tun_->WritePackets(packets);
  }
  bool SetReceiver(std::function<void(std::vector<std::vector<uint8_t>>&)> receiver) override {
    return tun_->SetReceiver(std::move(receiver));
  }
  // What a receiver set through this watch was handed.
  void Count(const std::vector<Packet>& packets, size_t from = 0) {
    uint64_t answers = 0;
    for (size_t i = from; i < packets.size(); ++i) answers += isDnsAnswer(packets[i]) ? 1 : 0;
    if (answers) answers_.fetch_add(answers);
  }
  std::string LocalAddr() const override { return tun_->LocalAddr(); }
  std::string LocalIPv6() const override { return tun_->LocalIPv6(); }
  void Close() override { tun_->Close(); }
  uint64_t Answers() const { return answers_.load(); }

 private:
  std::shared_ptr<PacketTunnel> tun_;
  std::atomic<uint64_t> answers_{0};
};

// Hands inbound packets to the stack and its answers to them (its
// acknowledgements) straight back into the tunnel; one instance per thread.
struct StackFeeder {
  std::shared_ptr<PacketTunnel> tun;
  std::shared_ptr<Device> device;
  ByteCounters& bytesCount;
  std::vector<std::span<const uint8_t>> spans;
  std::vector<Packet> replies;

  Error Feed(const std::vector<Packet>& batch) {
    spans.clear();
    uint64_t bytes = 0;
    for (const auto& p : batch) {
      spans.emplace_back(p);
      bytes += p.size();
    }
    bytesCount.in.fetch_add(bytes);
    replies.clear();
    auto w = device->WritePackets(spans, &replies);
    if (!w.Ok()) return w.Err().Wrap("netstack write");
    if (replies.empty()) return {};
    bytes = 0;
    for (const auto& p : replies) bytes += p.size();
    bytesCount.out.fetch_add(bytes);
    auto r = tun->WritePackets(replies);
    return r.Ok() ? Error{} : r.Err().Wrap("tunnel write");
  }
};

}  // namespace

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

Error RunBridge(const Context& stop, SessionOutputs out, std::shared_ptr<PacketTunnel> tunnel,
                const std::vector<std::string>& dnsServers,
                const std::function<void()>& onConnected, const HealthCheck& health) {
  auto watch = std::make_shared<DnsAnswerWatch>(std::move(tunnel));
  std::shared_ptr<PacketTunnel> tun = watch;
  // The inner address: host:port or a bare address.
  const std::string local = tun->LocalAddr();
  std::string host = local, port;
  if (!isIP(local)) engine::model::SplitHostPort(local, &host, &port);
  if (!isIP(host)) {
    tun->Close();
    return Error::NewError("bad tunnel ip " + engine::bytesx::Quote(local) +
                           ": unable to parse IP");
  }

  auto created = Create({{host}, dnsServers, kStackMTU, tun->LocalIPv6()});
  if (!created.Ok()) {
    tun->Close();
    return created.Err();
  }
  std::shared_ptr<Device> device = std::move(created->device);
  // Shared with whoever loads it from the current tunnel: a proxy
  // connection may outlive this session, and the handle with it.
  std::shared_ptr<TunnelNet> net = std::move(created->net);

  auto [session, cancelSession] = Context::WithCancel(stop);
  // Each of the three threads and the tunnel's receiver puts at most one
  // error, so none ever blocks on it, even once nobody reads any more.
  auto errs = std::make_shared<Chan<Error>>(4);

  // Each pump moves what is waiting at once: one wake-up and one hold of
  // lwIP's lock per batch, not per packet.
  // The stack's answers to a batch (its acknowledgements) go straight back
  // into the tunnel from this pump; the other carries what the stack sends
  // on its own (the proxy's writes, timers).
  ByteCounters& bytesCount = out.bytes;
  auto tunnelToStack = [errs, &bytesCount, tun, device] {
    core::nameThisThread("tun-to-stack");
    std::vector<Packet> batch;
    StackFeeder feeder{tun, device, bytesCount, {}, {}};
    Error err;
    for (;;) {
      batch.clear();
      auto n = tun->ReadPackets(batch, kPumpBatch);
      if (!n.Ok()) {
        err = n.Err().Wrap("tunnel read");
        break;
      }
      if ((err = feeder.Feed(batch))) break;
      engine::runtimex::CoalesceAfter(batch.size());
    }
    errs->TrySend(err);
  };
  // Where the tunnel offers it, the thread that decrypted a burst feeds it to
  // the stack itself: no hand-over to tunnelToStack, which then sees only
  // what was queued before and the tunnel's end.
  auto feeder = std::make_shared<StackFeeder>(StackFeeder{tun, device, bytesCount, {}, {}});
  auto failed = std::make_shared<std::atomic<bool>>(false);
  tun->SetReceiver([feeder, watch, errs, failed](std::vector<Packet>& batch) {
    if (failed->load()) return;
    watch->Count(batch);
    if (Error err = feeder->Feed(batch)) {
      failed->store(true);
      errs->TrySend(err);
    }
  });

  auto stackToTunnel = [errs, &bytesCount, tun, device] {
    core::nameThisThread("stack-to-tun");
    std::vector<Packet> batch;
    Error err;
    for (;;) {
      batch.clear();
      auto n = device->ReadPackets(batch, kPumpBatch);
      if (!n.Ok()) {
        err = n.Err().Wrap("netstack read");
        break;
      }
      uint64_t bytes = 0;
      for (const auto& p : batch) bytes += p.size();
      bytesCount.out.fetch_add(bytes);
      // The tunnel keeps the buffers it is given.
      auto w = tun->WritePackets(batch);
      if (!w.Ok()) {
        err = w.Err().Wrap("tunnel write");
        break;
      }
      engine::runtimex::CoalesceAfter(batch.size());
    }
    errs->TrySend(err);
  };

  Context sessionCtx = session;
  auto checkHealth = [errs, sessionCtx, net, health, watch] {
    core::nameThisThread("health-check");
    int failures = 0;
    auto next = Clock::now() + health.period;
    for (;;) {
      if (engine::runtimex::Select({SignalCase(sessionCtx.Done())}, next) == 0) return;
      // A periodic tick: ticks missed while a lookup ran are skipped.
      next += health.period;
      if (auto now = Clock::now(); next <= now) next = now + health.period;
      const uint64_t answersBefore = watch->Answers();
      auto [lookupCtx, cancelLookup] = Context::WithTimeout(sessionCtx, health.lookupTimeout);
      auto r = net->LookupHost(lookupCtx, health.host);
      cancelLookup();
      if (sessionCtx.Done().Fired()) return;
      // Only silence is a failure: an answer that refuses the name still
      // came back through the tunnel.
      if (r.Ok() || watch->Answers() != answersBefore) {
        failures = 0;
        continue;
      }
      if (++failures >= health.maxFailures) {
        errs->TrySend(r.Err().Wrap("health check failed"));
        return;
      }
    }
  };

  std::vector<std::thread> threads;
  auto teardown = [&] {
    cancelSession();
    device->Close();
    tun->Close();
    tun->SetReceiver(nullptr);  // it holds the tunnel
    for (auto& t : threads) t.join();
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

  out.tunnel.Store(net);
  onConnected();

  std::optional<Error> got;
  int which = engine::runtimex::Select({SignalCase(stop.Done()), errs->RecvCase(&got)});

  // Only this session's handle is taken out; a newer one stays.
  out.tunnel.Clear(net);
  teardown();

  if (which == 0 || !got) return stop.Err();
  return *got;
}

}  // namespace core::netstack
