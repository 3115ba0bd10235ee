// lwIP behind the netstack interface. lwIP is one instance per process with
// one tcpip thread; every call into it from our threads holds the core lock.
// Lock order: the core lock, then a connection's or the stack's own mutex.
#include "core/netstack/netstack.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "core/engine/runtimex/chan.h"
#include "core/engine/runtimex/context.h"
#include "core/netstack/resolver.h"

extern "C" {
#include "lwip/opt.h"
#include "lwip/dns.h"
#include "lwip/init.h"
#include "lwip/ip4.h"
#include "lwip/ip_addr.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/priv/tcp_priv.h"
#include "lwip/tcp.h"
#include "lwip/tcpip.h"

void velmora_dns_flush_pending(void);
}

namespace core::netstack {

using engine::Error;
using engine::Result;
using engine::runtimex::Clock;
using engine::runtimex::Context;
using engine::runtimex::Signal;
using engine::runtimex::SignalCase;

const Error ErrDeviceClosed = Error::NewError("device closed");
const Error ErrConnClosed = Error::NewError("use of closed network connection");
const Error ErrTimeout = Error::NewError("i/o timeout");

namespace {

// Outbound packets waiting for the pump. When it falls behind, packets are
// dropped like on a full interface queue and TCP retransmits.
constexpr size_t kOutQueuePackets = 8192;

class CoreLock {
 public:
  CoreLock() { LOCK_TCPIP_CORE(); }
  ~CoreLock() { UNLOCK_TCPIP_CORE(); }
  CoreLock(const CoreLock&) = delete;
  CoreLock& operator=(const CoreLock&) = delete;
};

void initLwipOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    Signal ready;
    tcpip_init([](void* arg) { static_cast<Signal*>(arg)->Fire(); }, &ready);
    ready.Wait();
  });
}

std::optional<ip4_addr_t> parseIPv4(std::string_view text) {
  std::string s(text);
  ip4_addr_t a;
  if (!ip4addr_aton(s.c_str(), &a)) return std::nullopt;
  // ip4addr_aton also takes forms like "10.1" or "0x0a.1"; only the
  // dotted-quad form is an address here.
  char buf[IP4ADDR_STRLEN_MAX];
  ip4addr_ntoa_r(&a, buf, sizeof buf);
  if (s != buf) return std::nullopt;
  return a;
}

std::string ip4Text(const ip4_addr_t& a) {
  char buf[IP4ADDR_STRLEN_MAX];
  ip4addr_ntoa_r(&a, buf, sizeof buf);
  return buf;
}

struct ConnState;

}  // namespace

class Stack : public std::enable_shared_from_this<Stack> {
 public:
  ip4_addr_t addr{};
  int mtu = 1400;
  std::unique_ptr<struct netif> nif;  // guarded by the core lock

  // Fired once the stack is closed; waits on it so that nothing blocks a
  // teardown.
  Signal closedSig;

  // Outbound queue.
  std::mutex outMu;
  std::condition_variable outCv;
  std::deque<std::vector<uint8_t>> out;
  bool closing = false;  // guarded by outMu: teardown has begun
  bool closed = false;   // guarded by outMu: nothing more will be queued

  // Guarded by the core lock.
  std::shared_ptr<Resolver> resolver = std::make_shared<Resolver>();

  // Live connections, so that a teardown can reset them. Guarded by the
  // core lock.
  std::unordered_map<ConnState*, std::shared_ptr<ConnState>> conns;

  bool isClosed() {
    std::lock_guard<std::mutex> lock(outMu);
    return closing;
  }

  static err_t netifInit(struct netif* nif);
  static err_t netifOutput(struct netif* nif, struct pbuf* p, const ip4_addr_t* dest);

  void close();
  Result<std::unique_ptr<core::Conn>> dial(const Context& ctx, const ip4_addr_t& ip, uint16_t port,
                                           const std::string& addrText);
  // `fresh`: never a kept answer.
  Result<ip4_addr_t> lookup(const Context& ctx, const std::string& host, bool fresh);
};

namespace {

// One TCP connection. `pcb` and the registration in the stack are guarded by
// the core lock; the rest by `mu`.
struct ConnState {
  std::shared_ptr<Stack> stack;
  struct tcp_pcb* pcb = nullptr;

  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::vector<uint8_t>> rx;
  size_t rxFrontOff = 0;
  bool rxEof = false;
  bool connected = false;
  bool closed = false;
  Error err;
  uint64_t sentGen = 0;
  std::optional<Clock::time_point> deadline;
  Signal connectEvent;  // connected or failed

  void fail(Error e) {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (!err) err = std::move(e);
      cv.notify_all();
    }
    connectEvent.Fire();
  }
};

// Removes lwIP's references to `st` from its pcb; core lock held.
void detachPcb(ConnState* st) {
  if (st->pcb == nullptr) return;
  tcp_arg(st->pcb, nullptr);
  tcp_recv(st->pcb, nullptr);
  tcp_sent(st->pcb, nullptr);
  tcp_err(st->pcb, nullptr);
}

err_t onRecv(void* arg, struct tcp_pcb* pcb, struct pbuf* p, err_t) {
  auto* st = static_cast<ConnState*>(arg);
  if (st == nullptr) {
    if (p != nullptr) {
      tcp_recved(pcb, p->tot_len);
      pbuf_free(p);
    }
    return ERR_OK;
  }
  std::lock_guard<std::mutex> lock(st->mu);
  if (p == nullptr) {
    st->rxEof = true;
  } else {
    std::vector<uint8_t> chunk(p->tot_len);
    pbuf_copy_partial(p, chunk.data(), p->tot_len, 0);
    pbuf_free(p);
    st->rx.push_back(std::move(chunk));
  }
  st->cv.notify_all();
  return ERR_OK;
}

err_t onSent(void* arg, struct tcp_pcb*, u16_t) {
  auto* st = static_cast<ConnState*>(arg);
  if (st == nullptr) return ERR_OK;
  std::lock_guard<std::mutex> lock(st->mu);
  st->sentGen++;
  st->cv.notify_all();
  return ERR_OK;
}

err_t onConnected(void* arg, struct tcp_pcb*, err_t) {
  auto* st = static_cast<ConnState*>(arg);
  if (st == nullptr) return ERR_OK;
  {
    std::lock_guard<std::mutex> lock(st->mu);
    st->connected = true;
    st->cv.notify_all();
  }
  st->connectEvent.Fire();
  return ERR_OK;
}

// lwIP has already freed the pcb.
void onErr(void* arg, err_t e) {
  auto* st = static_cast<ConnState*>(arg);
  if (st == nullptr) return;
  st->pcb = nullptr;
  bool wasConnected;
  {
    std::lock_guard<std::mutex> lock(st->mu);
    wasConnected = st->connected;
  }
  const char* text;
  switch (e) {
    case ERR_RST:
      text = wasConnected ? "connection reset by peer" : "connection refused";
      break;
    case ERR_ABRT:
      text = wasConnected ? "connection timed out" : "connect: connection timed out";
      break;
    case ERR_CLSD:
      text = "connection closed";
      break;
    default:
      text = lwip_strerr(e);
      break;
  }
  // Keep the state alive past its removal from the registry.
  std::shared_ptr<ConnState> keep;
  auto& conns = st->stack->conns;
  if (auto it = conns.find(st); it != conns.end()) {
    keep = std::move(it->second);
    conns.erase(it);
  }
  st->fail(Error::NewError(text));
}

class TcpConn final : public core::Conn {
 public:
  explicit TcpConn(std::shared_ptr<ConnState> st) : st_(std::move(st)) {}
  ~TcpConn() override { Close(); }

  Result<size_t> Read(uint8_t* buf, size_t len) override {
    if (len == 0) return size_t{0};
    size_t n = 0;
    {
      std::unique_lock<std::mutex> lock(st_->mu);
      for (;;) {
        if (st_->closed) return ErrConnClosed;
        if (!st_->rx.empty()) break;
        if (st_->rxEof) return size_t{0};
        if (st_->err) return st_->err;
        if (!waitLocked(lock)) return ErrTimeout;
      }
      while (n < len && !st_->rx.empty()) {
        auto& front = st_->rx.front();
        size_t take = std::min(len - n, front.size() - st_->rxFrontOff);
        std::memcpy(buf + n, front.data() + st_->rxFrontOff, take);
        n += take;
        st_->rxFrontOff += take;
        if (st_->rxFrontOff == front.size()) {
          st_->rx.pop_front();
          st_->rxFrontOff = 0;
        }
      }
    }
    // Open the window by what the reader took.
    CoreLock core;
    if (st_->pcb != nullptr) {
      for (size_t left = n; left > 0;) {
        auto part = static_cast<u16_t>(std::min<size_t>(left, 0xFFFF));
        tcp_recved(st_->pcb, part);
        left -= part;
      }
    }
    return n;
  }

  Result<size_t> Write(const uint8_t* buf, size_t len) override {
    size_t done = 0;
    while (done < len) {
      uint64_t gen;
      size_t wrote = 0;
      {
        CoreLock core;
        {
          std::lock_guard<std::mutex> lock(st_->mu);
          if (st_->closed) return ErrConnClosed;
          if (st_->err) return st_->err;
          if (st_->deadline && Clock::now() >= *st_->deadline) return ErrTimeout;
          gen = st_->sentGen;
        }
        if (st_->pcb == nullptr) return ErrConnClosed;
        size_t room = tcp_sndbuf(st_->pcb);
        if (tcp_sndqueuelen(st_->pcb) >= TCP_SND_QUEUELEN - 4) room = 0;
        // tcp_write takes at most 0xFFFF bytes per call; the send buffer
        // is larger than that.
        size_t chunk = std::min({room, len - done, size_t{0xFFFF}});
        if (chunk > 0) {
          err_t e = tcp_write(st_->pcb, buf + done, static_cast<u16_t>(chunk), TCP_WRITE_FLAG_COPY);
          if (e == ERR_OK) {
            wrote = chunk;
          } else if (e != ERR_MEM) {
            return Error::NewError(lwip_strerr(e)).Wrap("write");
          }
        }
        tcp_output(st_->pcb);
      }
      done += wrote;
      if (wrote > 0) continue;
      // No room: wait for acknowledgements to free some.
      std::unique_lock<std::mutex> lock(st_->mu);
      while (st_->sentGen == gen && !st_->closed && !st_->err) {
        if (!waitLocked(lock)) return ErrTimeout;
      }
    }
    return done;
  }

  void SetDeadline(std::optional<Clock::time_point> t) override {
    std::lock_guard<std::mutex> lock(st_->mu);
    st_->deadline = t;
    st_->cv.notify_all();
  }

  void Close() override {
    {
      std::lock_guard<std::mutex> lock(st_->mu);
      if (st_->closed) return;
      st_->closed = true;
      st_->cv.notify_all();
    }
    CoreLock core;
    if (st_->pcb != nullptr) {
      detachPcb(st_.get());
      // A graceful close; lwIP resets instead when data was left unread.
      if (tcp_close(st_->pcb) != ERR_OK) tcp_abort(st_->pcb);
      st_->pcb = nullptr;
    }
    st_->stack->conns.erase(st_.get());
  }

 private:
  // Waits for a change; false once the deadline has passed.
  bool waitLocked(std::unique_lock<std::mutex>& lock) {
    if (!st_->deadline) {
      st_->cv.wait(lock);
      return true;
    }
    if (Clock::now() >= *st_->deadline) return false;
    st_->cv.wait_until(lock, *st_->deadline);
    return true;
  }

  std::shared_ptr<ConnState> st_;
};

// A blocking caller of the resolver.
class SyncLookup final : public LookupWaiter {
 public:
  void Complete(Result<uint32_t> addr) override {
    {
      std::lock_guard<std::mutex> lock(mu);
      result = std::move(addr);
    }
    done.Fire();
  }
  bool Abandoned() const override { return gaveUp.load(); }

  Signal done;
  std::mutex mu;
  std::optional<Result<uint32_t>> result;
  std::atomic<bool> gaveUp{false};
};

}  // namespace

err_t Stack::netifInit(struct netif* nif) {
  auto* s = static_cast<Stack*>(nif->state);
  nif->name[0] = 'v';
  nif->name[1] = 't';
  nif->mtu = static_cast<u16_t>(s->mtu);
  nif->output = &Stack::netifOutput;
  nif->flags = 0;  // point to point: no ARP, no broadcast
  return ERR_OK;
}

err_t Stack::netifOutput(struct netif* nif, struct pbuf* p, const ip4_addr_t*) {
  auto* s = static_cast<Stack*>(nif->state);
  std::vector<uint8_t> pkt(p->tot_len);
  pbuf_copy_partial(p, pkt.data(), p->tot_len, 0);
  std::lock_guard<std::mutex> lock(s->outMu);
  if (s->closed || s->out.size() >= kOutQueuePackets) return ERR_OK;  // dropped
  s->out.push_back(std::move(pkt));
  s->outCv.notify_one();
  return ERR_OK;
}

void Stack::close() {
  {
    std::lock_guard<std::mutex> lock(outMu);
    if (closing) return;
    closing = true;  // no more input, dials or lookups
  }
  closedSig.Fire();

  // Let the tcpip thread finish whatever it already took for this
  // interface before it goes away.
  Signal barrier;
  if (tcpip_callback([](void* arg) { static_cast<Signal*>(arg)->Fire(); }, &barrier) == ERR_OK) {
    barrier.Wait();
  }

  std::unordered_map<ConnState*, std::shared_ptr<ConnState>> live;
  {
    CoreLock core;
    live.swap(conns);
    // Resets go out through the device while it still drains, so that the
    // far ends learn at once that these connections are gone.
    for (auto& [_, st] : live) {
      if (st->pcb == nullptr) continue;
      detachPcb(st.get());
      tcp_abort(st->pcb);
      st->pcb = nullptr;
    }
    // Connections in TIME-WAIT on this address must not answer a later
    // session that gets the same address.
    for (struct tcp_pcb* pcb = tcp_tw_pcbs; pcb != nullptr;) {
      struct tcp_pcb* next = pcb->next;
      if (ip_2_ip4(&pcb->local_ip)->addr == addr.addr) tcp_abort(pcb);
      pcb = next;
    }
    resolver->FailAll(ErrDeviceClosed);
    velmora_dns_flush_pending();
    // Not netif_set_down first: removal resets what is still bound here.
    netif_remove(nif.get());
    nif.reset();
  }
  for (auto& [_, st] : live) st->fail(Error::NewError("connection reset: tunnel closed"));

  std::lock_guard<std::mutex> lock(outMu);
  closed = true;  // readers get what is queued, then the error
  outCv.notify_all();
}

Result<ip4_addr_t> Stack::lookup(const Context& ctx, const std::string& host, bool fresh) {
  if (auto lit = parseIPv4(host)) return *lit;
  if (host.empty() || host.size() >= DNS_MAX_NAME_LENGTH) {
    return Error::NewError("lookup " + host + ": invalid host name");
  }
  auto w = std::make_shared<SyncLookup>();
  std::optional<uint32_t> kept;
  {
    CoreLock core;
    if (isClosed()) return ErrDeviceClosed.Wrap("lookup " + host);
    kept = resolver->Lookup(host, fresh, w);
  }
  if (kept) {
    ip4_addr_t a;
    a.addr = *kept;
    return a;
  }
  int which = engine::runtimex::Select(
      {SignalCase(ctx.Done()), SignalCase(closedSig), SignalCase(w->done)});
  if (which != 2) {
    w->gaveUp = true;
    if (which == 0) return ctx.Err().Wrap("lookup " + host);
    return ErrDeviceClosed.Wrap("lookup " + host);
  }
  std::lock_guard<std::mutex> lock(w->mu);
  if (!w->result->Ok()) return w->result->Err().Wrap("lookup " + host);
  ip4_addr_t a;
  a.addr = **w->result;
  return a;
}

Result<std::unique_ptr<core::Conn>> Stack::dial(const Context& ctx, const ip4_addr_t& ip,
                                                uint16_t port, const std::string& addrText) {
  const std::string what = "dial tcp " + addrText;
  auto st = std::make_shared<ConnState>();
  st->stack = shared_from_this();
  {
    CoreLock core;
    if (isClosed() || nif == nullptr) return ErrDeviceClosed.Wrap(what);
    struct tcp_pcb* pcb = tcp_new_ip_type(IPADDR_TYPE_V4);
    if (pcb == nullptr) return Error::NewError(what + ": out of memory");
    ip_addr_t local;
    ip_addr_copy_from_ip4(local, addr);
    // lwIP's port picker can hand out port 0 once, when its random start
    // lands on the very top of the range; the next pick is fine.
    err_t bound = ERR_BUF;
    for (int attempt = 0; attempt < 3 && bound != ERR_OK; attempt++) {
      bound = tcp_bind(pcb, &local, 0);
    }
    if (bound != ERR_OK) {
      tcp_abort(pcb);
      return Error::NewError(what + ": no free local port");
    }
    tcp_nagle_disable(pcb);
    tcp_arg(pcb, st.get());
    tcp_recv(pcb, onRecv);
    tcp_sent(pcb, onSent);
    tcp_err(pcb, onErr);
    st->pcb = pcb;
    conns.emplace(st.get(), st);
    ip_addr_t remote;
    ip_addr_copy_from_ip4(remote, ip);
    err_t e = tcp_connect(pcb, &remote, port, onConnected);
    if (e != ERR_OK) {
      detachPcb(st.get());
      tcp_abort(pcb);
      st->pcb = nullptr;
      conns.erase(st.get());
      return Error::NewError(what + ": " + lwip_strerr(e));
    }
  }
  int which = engine::runtimex::Select(
      {SignalCase(ctx.Done()), SignalCase(closedSig), SignalCase(st->connectEvent)});
  {
    std::lock_guard<std::mutex> lock(st->mu);
    if (which == 2 && st->connected && !st->err) {
      return std::unique_ptr<core::Conn>(std::make_unique<TcpConn>(st));
    }
  }
  // Given up or failed: make sure nothing is left behind.
  {
    CoreLock core;
    if (st->pcb != nullptr) {
      detachPcb(st.get());
      tcp_abort(st->pcb);
      st->pcb = nullptr;
    }
    conns.erase(st.get());
  }
  if (which == 0) return ctx.Err().Wrap(what);
  if (which == 1) return ErrDeviceClosed.Wrap(what);
  std::lock_guard<std::mutex> lock(st->mu);
  return st->err.Wrap(what);
}

Device::~Device() { stack_->close(); }

Result<size_t> Device::ReadPackets(std::span<const std::span<uint8_t>> bufs,
                                   std::span<size_t> sizes, size_t offset) {
  if (bufs.empty()) return size_t{0};
  std::unique_lock<std::mutex> lock(stack_->outMu);
  stack_->outCv.wait(lock, [&] { return stack_->closed || !stack_->out.empty(); });
  if (stack_->out.empty()) return ErrDeviceClosed;
  size_t n = 0;
  while (n < bufs.size() && n < sizes.size() && !stack_->out.empty()) {
    std::vector<uint8_t> pkt = std::move(stack_->out.front());
    stack_->out.pop_front();
    if (offset > bufs[n].size() || pkt.size() > bufs[n].size() - offset) {
      return Error::NewError("packet of " + std::to_string(pkt.size()) +
                             " bytes does not fit the buffer");
    }
    std::memcpy(bufs[n].data() + offset, pkt.data(), pkt.size());
    sizes[n] = pkt.size();
    n++;
  }
  return n;
}

Result<size_t> Device::WritePackets(std::span<const std::span<const uint8_t>> bufs, size_t offset) {
  Stack& s = *stack_;
  CoreLock core;
  if (s.isClosed() || s.nif == nullptr) return ErrDeviceClosed;
  for (const auto& b : bufs) {
    if (offset >= b.size()) continue;
    const uint8_t* pkt = b.data() + offset;
    size_t len = b.size() - offset;
    // Only IPv4 packets addressed to this interface get in.
    if (len < 20 || (pkt[0] >> 4) != 4 || len > 0xFFFF) continue;
    uint32_t dst;
    std::memcpy(&dst, pkt + 16, 4);
    if (dst != s.addr.addr) continue;
    struct pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(len), PBUF_RAM);
    if (p == nullptr) continue;  // out of memory: the sender retransmits
    pbuf_take(p, pkt, static_cast<u16_t>(len));
    if (s.nif->input(p, s.nif.get()) != ERR_OK) pbuf_free(p);
  }
  return bufs.size();
}

void Device::Close() { stack_->close(); }

Result<std::unique_ptr<core::Conn>> Net::DialContext(const Context& ctx, std::string_view network,
                                                     std::string_view address) {
  const std::string addrText(address);
  if (network != "tcp" && network != "tcp4") {
    return Error::NewError("dial " + std::string(network) + " " + addrText +
                           ": unsupported network");
  }
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    return Error::NewError("dial tcp " + addrText + ": missing port in address");
  }
  std::string_view host = address.substr(0, colon);
  std::string_view portText = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return Error::NewError("dial tcp " + addrText + ": IPv6 is not carried by the tunnel");
  }
  unsigned port = 0;
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (ec != std::errc() || end != portText.data() + portText.size() || port == 0 || port > 65535) {
    return Error::NewError("dial tcp " + addrText + ": invalid port");
  }
  auto ip = stack_->lookup(ctx, std::string(host), false);
  if (!ip.Ok()) return ip.Err().Wrap("dial tcp " + addrText);
  return stack_->dial(ctx, *ip, static_cast<uint16_t>(port), addrText);
}

Result<std::vector<std::string>> Net::LookupHost(const Context& ctx, std::string_view host) {
  auto ip = stack_->lookup(ctx, std::string(host), true);
  if (!ip.Ok()) return ip.Err();
  return std::vector<std::string>{ip4Text(*ip)};
}

Result<Created> Create(const Options& opts) {
  if (opts.localAddresses.empty()) return Error::NewError("netstack: no local address");
  auto addr = parseIPv4(opts.localAddresses.front());
  if (!addr) {
    return Error::NewError("netstack: bad local address \"" + opts.localAddresses.front() + "\"");
  }
  if (opts.mtu < 576 || opts.mtu > 65535) return Error::NewError("netstack: bad MTU");
  std::vector<ip4_addr_t> dns;
  for (const auto& d : opts.dnsServers) {
    auto a = parseIPv4(d);
    if (!a) return Error::NewError("netstack: bad DNS server \"" + d + "\"");
    if (dns.size() < DNS_MAX_SERVERS) dns.push_back(*a);
  }

  initLwipOnce();
  auto s = std::make_shared<Stack>();
  s->addr = *addr;
  s->mtu = opts.mtu;
  s->nif = std::make_unique<struct netif>();
  std::memset(s->nif.get(), 0, sizeof(struct netif));
  {
    CoreLock core;
    ip4_addr_t mask, gw;
    IP4_ADDR(&mask, 255, 255, 255, 255);
    ip4_addr_set_zero(&gw);
    if (netif_add(s->nif.get(), &s->addr, &mask, &gw, s.get(), &Stack::netifInit, ip4_input) ==
        nullptr) {
      return Error::NewError("netstack: cannot add the interface");
    }
    netif_set_default(s->nif.get());
    netif_set_link_up(s->nif.get());
    netif_set_up(s->nif.get());
    for (u8_t i = 0; i < DNS_MAX_SERVERS; i++) {
      if (i < dns.size()) {
        ip_addr_t a;
        ip_addr_copy_from_ip4(a, dns[i]);
        dns_setserver(i, &a);
      } else {
        dns_setserver(i, nullptr);
      }
    }
  }
  Created c;
  c.device = std::make_unique<Device>(s);
  c.net = std::make_unique<Net>(s);
  return c;
}

}  // namespace core::netstack
