// lwIP behind the netstack interface. lwIP is one instance per process; its
// tcpip thread runs the timers, and the bridge's pumps and the proxy's
// event loop call into it holding the core lock. lwIP's callbacks only
// record what happened and wake the connection on its executor, where the
// stream's operations complete. Lock order: the core lock, then a
// connection's or the stack's own mutex.
#include "core/netstack/netstack.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/engine/runtimex/chan.h"
#include "core/engine/runtimex/context.h"
#include "core/netstack/resolver.h"

extern "C" {
#include "lwip/dns.h"
#include "lwip/init.h"
#include "lwip/ip.h"
#include "lwip/ip4.h"
#include "lwip/ip6.h"
#include "lwip/ip_addr.h"
#include "lwip/netif.h"
#include "lwip/opt.h"
#include "lwip/pbuf.h"
#include "lwip/priv/tcp_priv.h"
#include "lwip/tcp.h"
#include "lwip/tcpip.h"
#include "lwip/timeouts.h"

void velmora_dns_flush_pending(void);
}

namespace core::netstack {

namespace asio = boost::asio;
using boost::system::error_code;
using engine::Error;
using engine::Result;
using engine::runtimex::Clock;
using engine::runtimex::Context;
using engine::runtimex::Signal;
using engine::runtimex::SignalCase;

const Error ErrDeviceClosed = Error::NewError("device closed");

namespace {

// A dial to an IPv6 address through a tunnel without an IPv6 address.
constexpr const char* kNoIPv6 = "IPv6 is not carried by the tunnel";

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

// An IPv6 address in any of its textual forms, without a zone or a prefix
// length (ip6addr_aton stops at what it does not know).
std::optional<ip6_addr_t> parseIPv6(std::string_view text) {
  std::string s(text);
  if (s.find(':') == std::string::npos ||
      s.find_first_not_of("0123456789abcdefABCDEF:.") != std::string::npos) {
    return std::nullopt;
  }
  ip6_addr_t a;
  if (!ip6addr_aton(s.c_str(), &a)) return std::nullopt;
  return a;
}

// A literal address of either family.
std::optional<ip_addr_t> parseIP(std::string_view text) {
  ip_addr_t a;
  if (auto v4 = parseIPv4(text)) {
    ip_addr_copy_from_ip4(a, *v4);
    return a;
  }
  if (auto v6 = parseIPv6(text)) {
    ip_addr_copy_from_ip6(a, *v6);
    return a;
  }
  return std::nullopt;
}

// IPv6 in lower case (RFC 5952), as the system's own texts have it.
std::string ipText(const ip_addr_t& a) {
  char buf[IPADDR_STRLEN_MAX];
  ipaddr_ntoa_r(&a, buf, sizeof buf);
  std::string s = buf;
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

engine::model::Addr tcpAddr(const ip_addr_t& ip, u16_t port) {
  return {"tcp", engine::model::JoinHostPort(ipText(ip), std::to_string(port))};
}

constexpr size_t kChunk = 16 * 1024;

// Chunks of received bytes that were read, kept for the next ones (at most
// 1 MiB). They are filled on the tunnel's thread and read on the proxy
// loop's: freed there, each went back to the system and was faulted in
// again for the next.
class ChunkPool {
 public:
  static std::unique_ptr<uint8_t[]> Get() {
    {
      std::lock_guard lock(mu());
      if (!spare().empty()) {
        std::unique_ptr<uint8_t[]> c = std::move(spare().back());
        spare().pop_back();
        return c;
      }
    }
    return std::make_unique_for_overwrite<uint8_t[]>(kChunk);
  }
  static void Put(std::unique_ptr<uint8_t[]> c) {
    std::lock_guard lock(mu());
    if (spare().size() < kMost) spare().push_back(std::move(c));
  }

 private:
  static constexpr size_t kMost = 64;
  // Never destroyed: connections may still end while the process exits.
  static std::mutex& mu() {
    static auto* m = new std::mutex;
    return *m;
  }
  static std::vector<std::unique_ptr<uint8_t[]>>& spare() {
    static auto* v = new std::vector<std::unique_ptr<uint8_t[]>>;
    return *v;
  }
};

// Received bytes waiting for the reader, in chunks that are handed back as
// they are read, so a connection holds only what is waiting.
class ByteQueue {
 public:
  void Append(const struct pbuf* p) {
    for (size_t off = 0; off < p->tot_len;) {
      if (chunks_.empty() || chunks_.back().len == kChunk) {
        chunks_.push_back({ChunkPool::Get(), 0});
      }
      Chunk& c = chunks_.back();
      size_t n = std::min<size_t>(kChunk - c.len, p->tot_len - off);
      pbuf_copy_partial(p, c.data.get() + c.len, static_cast<u16_t>(n), static_cast<u16_t>(off));
      c.len += n;
      off += n;
      size_ += n;
    }
  }
  size_t Take(uint8_t* out, size_t len) {
    size_t n = 0;
    while (n < len && !chunks_.empty()) {
      Chunk& c = chunks_.front();
      size_t take = std::min(len - n, c.len - frontOff_);
      std::memcpy(out + n, c.data.get() + frontOff_, take);
      n += take;
      frontOff_ += take;
      if (frontOff_ == c.len) {
        ChunkPool::Put(std::move(c.data));
        chunks_.pop_front();
        frontOff_ = 0;
      }
    }
    size_ -= n;
    return n;
  }
  bool Empty() const { return size_ == 0; }
  size_t Size() const { return size_; }

 private:
  struct Chunk {
    std::unique_ptr<uint8_t[]> data;
    size_t len;
  };
  std::deque<Chunk> chunks_;
  size_t frontOff_ = 0;
  size_t size_ = 0;
};

struct ConnState;

}  // namespace

class Stack : public std::enable_shared_from_this<Stack> {
 public:
  ip4_addr_t addr{};
  std::optional<ip6_addr_t> addr6;  // when the tunnel carries IPv6
  int mtu = 1400;
  std::unique_ptr<struct netif> nif;  // guarded by the core lock

  // Fired once the stack is closed; waits on it so that nothing blocks a
  // teardown.
  Signal closedSig;

  // Outbound queue.
  std::mutex outMu;
  std::condition_variable outCv;
  std::deque<Packet> out;
  bool closing = false;  // guarded by outMu: teardown has begun
  bool closed = false;   // guarded by outMu: nothing more will be queued

  // Guarded by the core lock.
  std::shared_ptr<Resolver> resolver = std::make_shared<Resolver>();
  // Live connections, so that a teardown can reset them.
  std::unordered_map<ConnState*, std::shared_ptr<ConnState>> conns;
  // While a batch of inbound packets is taken: the connections to wake and
  // whether packets went out, both told once at the batch's end.
  bool inBatch = false;
  std::vector<std::shared_ptr<ConnState>> woken;
  std::vector<Packet> batchOut;  // sent while the batch was taken
  // Connections whose acknowledgement waits for the batch's end.
  std::vector<std::shared_ptr<ConnState>> ackAtEnd;
  // Connections that owe an acknowledgement for a single segment, sent
  // once a second one arrives or the first has waited kAckDelay.
  std::vector<std::shared_ptr<ConnState>> ackLater;
  bool ackTimerArmed = false;
  // Connections whose received bytes wait for more before their reader is
  // woken (see onRecv).
  std::vector<std::shared_ptr<ConnState>> heldRx;
  bool rxTimerArmed = false;

  bool isOurs(const ip_addr_t& a) const {
    if (IP_IS_V4(&a)) return ip_2_ip4(&a)->addr == addr.addr;
    return addr6 && ip6_addr_cmp(ip_2_ip6(&a), &*addr6);
  }

  // An IPv4 or IPv6 packet whose destination is one of our addresses.
  bool isAddressedToUs(std::span<const uint8_t> pkt) const {
    if (pkt.size() >= 20 && (pkt[0] >> 4) == 4) {
      uint32_t dst;
      std::memcpy(&dst, pkt.data() + 16, 4);
      return dst == addr.addr;
    }
    if (pkt.size() >= 40 && (pkt[0] >> 4) == 6 && addr6) {
      ip6_addr_t dst{};
      std::memcpy(dst.addr, pkt.data() + 24, 16);
      return ip6_addr_cmp(&dst, &*addr6);
    }
    return false;
  }

  bool isClosed() {
    std::lock_guard<std::mutex> lock(outMu);
    return closing;
  }

  static err_t netifInit(struct netif* nif);
  static err_t netifOutput(struct netif* nif, struct pbuf* p, const ip4_addr_t* dest);
  static err_t netifOutput6(struct netif* nif, struct pbuf* p, const ip6_addr_t* dest);
  static err_t output(struct netif* nif, struct pbuf* p);

  // Core lock held.
  void wake(const std::shared_ptr<ConnState>& st);
  void endBatch(std::vector<Packet>* replies);
  void sendDueAcks(Clock::time_point now);
  static void ackTimer(void* arg);
  void holdDelivery(const std::shared_ptr<ConnState>& st, Clock::time_point now);
  void releaseHeld(Clock::time_point now);
  static void rxTimer(void* arg);

  void close();
  // `fresh`: never a kept answer.
  Result<ip_addr_t> lookup(const Context& ctx, const std::string& host, bool fresh);
};

namespace {

// One TCP connection. `pcb` and the registration in the stack are guarded
// by the core lock; the fields under `mu` are what lwIP's callbacks report;
// the pending operations belong to the executor's thread.
struct ConnState : std::enable_shared_from_this<ConnState> {
  ConnState(std::shared_ptr<Stack> s, asio::any_io_executor e)
      : stack(std::move(s)), ex(std::move(e)) {}

  std::shared_ptr<Stack> stack;
  asio::any_io_executor ex;
  struct tcp_pcb* pcb = nullptr;
  // Core lock: the acknowledgement is due at the batch's end; segments
  // taken since the last acknowledgement; the connection is in ackLater,
  // owing one since `ackOwedSince`.
  bool ackQueued = false;
  int segsUnacked = 0;
  bool ackDeferred = false;
  Clock::time_point ackOwedSince;
  // Core lock: received bytes wait in rx for more since rxHeldSince (the
  // connection is in the stack's heldRx); when its reader was last woken
  // for received bytes.
  bool rxHeld = false;
  Clock::time_point rxHeldSince;
  Clock::time_point rxWokenAt;

  std::mutex mu;
  ByteQueue rx;
  bool rxEof = false;
  bool connected = false;
  bool closed = false;
  error_code err;            // after the connection failed
  Error failure;             // the same, as a dial reports it
  bool wakePending = false;  // service() is posted or will be at a batch's end
  bool wantSent = false;     // a write waits for acknowledgements

  // On the executor's thread.
  Stream::Handler readDone;
  asio::mutable_buffer readBuf;
  Stream::Handler writeDone;
  std::vector<asio::const_buffer> writeBufs;
  std::function<void()> onConnect;  // a dial waiting for the outcome

  // Records a failure and wakes the connection; core lock held.
  void fail(error_code ec, Error text) {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (!err) {
        err = ec;
        failure = std::move(text);
      }
    }
    stack->wake(shared_from_this());
  }

  // On the executor: completes what can complete.
  void service() {
    {
      std::lock_guard<std::mutex> lock(mu);
      wakePending = false;
    }
    if (onConnect) {
      auto f = onConnect;
      f();
    }
    if (readDone) tryRead();
    if (writeDone) tryWrite();
  }

  void tryRead() {
    size_t n = 0;
    error_code ec;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (closed) {
        ec = asio::error::operation_aborted;
      } else if (readBuf.size() == 0) {
        // nothing asked for
      } else if (!rx.Empty()) {
        n = rx.Take(static_cast<uint8_t*>(readBuf.data()), readBuf.size());
      } else if (rxEof) {
        ec = asio::error::eof;
      } else if (err) {
        ec = err;
      } else {
        return;  // woken when something arrives
      }
    }
    if (n > 0) {
      // Open the window by what the reader took.
      CoreLock core;
      if (pcb != nullptr) {
        for (size_t left = n; left > 0;) {
          auto part = static_cast<u16_t>(std::min<size_t>(left, 0xFFFF));
          tcp_recved(pcb, part);
          left -= part;
        }
      }
    }
    auto done = std::move(readDone);
    readDone = nullptr;
    done(ec, n);
  }

  void tryWrite() {
    size_t wrote = 0;
    error_code ec;
    {
      CoreLock core;
      {
        std::lock_guard<std::mutex> lock(mu);
        if (closed)
          ec = asio::error::operation_aborted;
        else if (err)
          ec = err;
      }
      if (!ec && pcb == nullptr) ec = asio::error::not_connected;
      if (!ec) {
        size_t room = tcp_sndbuf(pcb);
        if (tcp_sndqueuelen(pcb) >= TCP_SND_QUEUELEN - 4) room = 0;
        for (const auto& b : writeBufs) {
          auto* p = static_cast<const uint8_t*>(b.data());
          size_t left = std::min(b.size(), room - wrote);
          bool full = false;
          while (left > 0) {
            // tcp_write takes at most 0xFFFF bytes per call.
            size_t chunk = std::min<size_t>(left, 0xFFFF);
            err_t e = tcp_write(pcb, p, static_cast<u16_t>(chunk), TCP_WRITE_FLAG_COPY);
            if (e == ERR_MEM) {
              full = true;
              break;
            }
            if (e != ERR_OK) {
              ec = asio::error::connection_reset;
              break;
            }
            wrote += chunk;
            p += chunk;
            left -= chunk;
          }
          if (full || ec || wrote >= room) break;
        }
        tcp_output(pcb);
        if (wrote == 0 && !ec) {
          std::lock_guard<std::mutex> lock(mu);
          wantSent = true;  // woken by the acknowledgements that make room
        }
      }
    }
    size_t total = 0;
    for (const auto& b : writeBufs) total += b.size();
    if (wrote == 0 && !ec && total > 0) return;
    auto done = std::move(writeDone);
    writeDone = nullptr;
    writeBufs.clear();
    done(ec, wrote);
  }

  void close() {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (closed) return;
      closed = true;
    }
    {
      CoreLock core;
      detach();
      stack->conns.erase(this);
    }
    onConnect = nullptr;
    if (readDone || writeDone) asio::post(ex, [self = shared_from_this()] { self->service(); });
  }

  // Removes lwIP's references to this connection and ends its pcb: a
  // graceful close, or a reset when data was left unread; core lock held.
  void detach(bool reset = false) {
    if (pcb == nullptr) return;
    tcp_arg(pcb, nullptr);
    tcp_recv(pcb, nullptr);
    tcp_sent(pcb, nullptr);
    tcp_err(pcb, nullptr);
    if (reset || tcp_close(pcb) != ERR_OK) tcp_abort(pcb);
    pcb = nullptr;
  }
};

// Bytes waiting that wake a connection's reader at once, whatever else.
constexpr size_t kDeliverAtBytes = 64 * 1024;
// Longest that received bytes wait for more before their reader is woken.
constexpr auto kDeliverHoldAtMost = std::chrono::milliseconds(200);

bool carriesPush(const struct pbuf* p) {
  for (; p != nullptr; p = p->next) {
    if (p->flags & PBUF_FLAG_PUSH) return true;
  }
  return false;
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
  size_t waiting;
  {
    std::lock_guard<std::mutex> lock(st->mu);
    if (p == nullptr) {
      st->rxEof = true;
    } else {
      st->rx.Append(p);
    }
    waiting = st->rx.Size();
  }
  // While a connection streams (its reader was woken for bytes a moment
  // ago), bytes the sender did not push wait for more, up to
  // kDeliverAtBytes or kDeliverHoldAtMost, so that the reader gets a bulk
  // transfer in a few large reads instead of one per segment: with
  // hundreds of downloads a batch from the tunnel brings each connection a
  // segment or two, and every read handed on wakes the local program once
  // more. The first bytes after a pause go on at once, and so does the
  // end of every write (its last segment carries the push flag).
  const auto now = Clock::now();
  const bool hold = p != nullptr && st->stack->inBatch && !carriesPush(p) &&
                    waiting < kDeliverAtBytes && now - st->rxWokenAt < kDeliverHoldAtMost;
  if (p != nullptr) pbuf_free(p);
  if (hold) {
    st->stack->holdDelivery(st->shared_from_this(), now);
  } else {
    st->rxHeld = false;  // dropped from heldRx when next looked at
    st->rxWokenAt = now;
    st->stack->wake(st->shared_from_this());
  }
  return ERR_OK;
}

err_t onSent(void* arg, struct tcp_pcb*, u16_t) {
  auto* st = static_cast<ConnState*>(arg);
  if (st == nullptr) return ERR_OK;
  {
    std::lock_guard<std::mutex> lock(st->mu);
    if (!st->wantSent) return ERR_OK;
    st->wantSent = false;
  }
  st->stack->wake(st->shared_from_this());
  return ERR_OK;
}

err_t onConnected(void* arg, struct tcp_pcb* pcb, err_t) {
  // A SYN that had to be resent leaves the data's first time-out at 3 s
  // (RFC 6298, 5.7); otherwise the 1 s it started with.
  if (pcb->nrtx > 0) pcb->rto = 3000 / TCP_SLOW_INTERVAL;
  auto* st = static_cast<ConnState*>(arg);
  if (st == nullptr) return ERR_OK;
  {
    std::lock_guard<std::mutex> lock(st->mu);
    st->connected = true;
  }
  st->stack->wake(st->shared_from_this());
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
  error_code ec;
  switch (e) {
    case ERR_RST:
      text = wasConnected ? "connection reset by peer" : "connection refused";
      ec = wasConnected ? asio::error::connection_reset : asio::error::connection_refused;
      break;
    case ERR_ABRT:
      text = wasConnected ? "connection timed out" : "connect: connection timed out";
      ec = asio::error::timed_out;
      break;
    case ERR_CLSD:
      text = "connection closed";
      ec = asio::error::connection_reset;
      break;
    default:
      text = lwip_strerr(e);
      ec = asio::error::connection_aborted;
      break;
  }
  // Keep the state alive past its removal from the registry.
  std::shared_ptr<ConnState> keep = st->shared_from_this();
  st->stack->conns.erase(st);
  st->fail(ec, Error::NewError(text));
}

// A TCP connection through the stack as a stream.
class TcpStream final : public core::Stream {
 public:
  TcpStream(std::shared_ptr<ConnState> st, engine::model::Addr local, engine::model::Addr remote)
      : st_(std::move(st)), local_(std::move(local)), remote_(std::move(remote)) {}
  ~TcpStream() override { st_->close(); }

  executor_type get_executor() override { return st_->ex; }
  engine::model::Addr LocalAddr() const override { return local_; }
  engine::model::Addr RemoteAddr() const override { return remote_; }

 protected:
  void readSome(asio::mutable_buffer buf, Handler done) override {
    st_->readBuf = buf;
    st_->readDone = std::move(done);
    asio::post(st_->ex, [st = st_] {
      if (st->readDone) st->tryRead();
    });
  }
  void writeSome(std::span<const asio::const_buffer> bufs, Handler done) override {
    st_->writeBufs.assign(bufs.begin(), bufs.end());
    st_->writeDone = std::move(done);
    asio::post(st_->ex, [st = st_] {
      if (st->writeDone) st->tryWrite();
    });
  }
  void closeStream() override { st_->close(); }
  // A pending write has not handed anything to lwIP yet: tryWrite completes
  // as soon as it wrote some.
  void cancelRead() override {
    if (auto done = std::exchange(st_->readDone, nullptr)) done(asio::error::operation_aborted, 0);
  }
  void cancelWrite() override {
    st_->writeBufs.clear();
    if (auto done = std::exchange(st_->writeDone, nullptr)) done(asio::error::operation_aborted, 0);
  }

 private:
  std::shared_ptr<ConnState> st_;
  const engine::model::Addr local_;
  const engine::model::Addr remote_;
};

// A blocking caller of the resolver.
class SyncLookup final : public LookupWaiter {
 public:
  void Complete(Result<ip_addr_t> addr) override {
    {
      std::lock_guard<std::mutex> lock(mu);
      result = std::move(addr);
    }
    done.Fire();
  }
  bool Abandoned() const override { return gaveUp.load(); }

  Signal done;
  std::mutex mu;
  std::optional<Result<ip_addr_t>> result;
  std::atomic<bool> gaveUp{false};
};

// One dial: a lookup when the host is a name, then the connect, bounded by
// its time-out. Everything but the lookup's completion runs on `ex`.
class DialOp : public std::enable_shared_from_this<DialOp>, public LookupWaiter {
 public:
  DialOp(std::shared_ptr<Stack> stack, asio::any_io_executor ex, std::string address,
         std::string host, Resolver::Family family, TunnelNet::DialHandler done)
      : stack_(std::move(stack)),
        ex_(ex),
        what_("dial tcp " + std::move(address)),
        host_(std::move(host)),
        family_(family),
        done_(std::move(done)),
        timer_(ex) {}

  // Callable from any thread; the dial itself runs on the executor.
  void Start(Clock::duration timeout, std::optional<ip_addr_t> ip, uint16_t port) {
    asio::post(ex_,
               [self = shared_from_this(), timeout, ip, port] { self->begin(timeout, ip, port); });
  }

  // The resolver's answer, on any thread with the core lock held.
  void Complete(Result<ip_addr_t> addr) override {
    asio::post(ex_, [self = shared_from_this(), addr = std::move(addr)] {
      if (self->finished_) return;
      if (!addr.Ok()) {
        self->finish(addr.Err().Wrap("lookup " + self->host_).Wrap(self->what_), nullptr);
        return;
      }
      self->connect(*addr);
    });
  }
  bool Abandoned() const override { return finished_.load(); }

 private:
  void begin(Clock::duration timeout, std::optional<ip_addr_t> ip, uint16_t port) {
    port_ = port;
    timer_.expires_after(timeout);
    timer_.async_wait([self = shared_from_this()](error_code ec) {
      if (!ec) self->timeOut();
    });
    if (ip) {
      connect(*ip);
      return;
    }
    std::optional<ip_addr_t> kept;
    {
      CoreLock core;
      if (stack_->isClosed()) {
        finish(ErrDeviceClosed.Wrap(what_), nullptr);
        return;
      }
      kept = stack_->resolver->Lookup(host_, false, shared_from_this(), family_);
    }
    if (kept) connect(*kept);
  }

  void connect(const ip_addr_t& ip) {
    if (finished_) return;
    if (IP_IS_V6(&ip) && !stack_->addr6) {
      finish(Error::NewError(what_ + ": " + kNoIPv6), nullptr);
      return;
    }
    auto st = std::make_shared<ConnState>(stack_, ex_);
    {
      CoreLock core;
      if (stack_->isClosed() || stack_->nif == nullptr) {
        finish(ErrDeviceClosed.Wrap(what_), nullptr);
        return;
      }
      struct tcp_pcb* pcb = tcp_new_ip_type(IP_GET_TYPE(&ip));
      if (pcb == nullptr) {
        finish(Error::NewError(what_ + ": out of memory"), nullptr);
        return;
      }
      ip_addr_t local;
      if (IP_IS_V6(&ip)) {
        ip_addr_copy_from_ip6(local, *stack_->addr6);
      } else {
        ip_addr_copy_from_ip4(local, stack_->addr);
      }
      // lwIP's port picker can hand out port 0 once, when its random start
      // lands on the very top of the range; the next pick is fine.
      err_t bound = ERR_BUF;
      for (int attempt = 0; attempt < 3 && bound != ERR_OK; attempt++) {
        bound = tcp_bind(pcb, &local, 0);
      }
      if (bound != ERR_OK) {
        tcp_abort(pcb);
        finish(Error::NewError(what_ + ": no free local port"), nullptr);
        return;
      }
      tcp_nagle_disable(pcb);
      // lwIP resends a SYN every 3 s (RFC 2988's first time-out); 1 s, as
      // RFC 6298 has it, makes a SYN lost to a busy server cost a third.
      // lwIP does not back off in SYN-SENT (see TCP_SYNMAXRTX).
      pcb->rto = 1000 / TCP_SLOW_INTERVAL;
      tcp_arg(pcb, st.get());
      tcp_recv(pcb, onRecv);
      tcp_sent(pcb, onSent);
      tcp_err(pcb, onErr);
      st->pcb = pcb;
      stack_->conns.emplace(st.get(), st);
      st_ = st;
      st->onConnect = [self = shared_from_this()] { self->connectProgress(); };
      err_t e = tcp_connect(pcb, &ip, port_, onConnected);
      if (e != ERR_OK) {
        st->detach(true);
        stack_->conns.erase(st.get());
        st->onConnect = nullptr;
        st_.reset();
        finish(Error::NewError(what_ + ": " + lwip_strerr(e)), nullptr);
        return;
      }
    }
  }

  // Woken through the connection: connected, failed, or not yet.
  void connectProgress() {
    if (finished_ || !st_) return;
    Error failure;
    {
      std::lock_guard<std::mutex> lock(st_->mu);
      if (st_->err) {
        failure = st_->failure;
      } else if (!st_->connected) {
        return;
      }
    }
    auto st = std::move(st_);
    st->onConnect = nullptr;
    if (failure) {
      finish(failure.Wrap(what_), nullptr);
      return;
    }
    engine::model::Addr local, remote;
    {
      CoreLock core;
      if (st->pcb != nullptr) {
        local = tcpAddr(st->pcb->local_ip, st->pcb->local_port);
        remote = tcpAddr(st->pcb->remote_ip, st->pcb->remote_port);
      }
    }
    finish({}, std::make_unique<TcpStream>(std::move(st), std::move(local), std::move(remote)));
  }

  void timeOut() {
    if (finished_) return;
    if (st_) {
      st_->onConnect = nullptr;
      {
        CoreLock core;
        st_->detach(true);
        stack_->conns.erase(st_.get());
      }
      st_.reset();
    }
    finish(engine::runtimex::ErrDeadlineExceeded.Wrap(what_), nullptr);
  }

  void finish(Error err, std::unique_ptr<core::Stream> s) {
    if (finished_.exchange(true)) return;
    timer_.cancel();
    done_(std::move(err), std::move(s));
  }

  std::shared_ptr<Stack> stack_;
  asio::any_io_executor ex_;
  std::string what_;
  std::string host_;
  Resolver::Family family_;
  TunnelNet::DialHandler done_;
  asio::steady_timer timer_;
  uint16_t port_ = 0;
  std::shared_ptr<ConnState> st_;
  std::atomic<bool> finished_{false};
};

}  // namespace

void Stack::wake(const std::shared_ptr<ConnState>& st) {
  {
    std::lock_guard<std::mutex> lock(st->mu);
    if (st->wakePending) return;
    st->wakePending = true;
  }
  if (inBatch) {
    woken.push_back(st);
    return;
  }
  asio::post(st->ex, [st] { st->service(); });
}

// How long an acknowledgement for a lone segment may wait for a second
// one, as a receiver's delayed acknowledgement does.
constexpr auto kAckDelay = std::chrono::milliseconds(40);

// An acknowledgement is owed while lwIP's delayed-ACK flag is set.
bool owesAck(const ConnState& st) {
  return st.pcb != nullptr && (st.pcb->flags & TF_ACK_DELAY) != 0;
}

void sendAck(ConnState& st) {
  st.segsUnacked = 0;
  tcp_ack_now(st.pcb);
  tcp_output(st.pcb);
}

void Stack::endBatch(std::vector<Packet>* replies) {
  // Every second segment of a connection is acknowledged at the batch's
  // end (with many connections a batch often brings each only one); a lone
  // one waits for its partner or kAckDelay.
  const auto now = Clock::now();
  for (const auto& st : ackAtEnd) {
    st->ackQueued = false;
    if (!owesAck(*st)) {
      st->segsUnacked = 0;  // lwIP acknowledged already (out of order, or with data)
      continue;
    }
    if (st->segsUnacked >= 2 || (st->ackDeferred && now - st->ackOwedSince >= kAckDelay)) {
      sendAck(*st);
      continue;
    }
    if (!st->ackDeferred) {
      st->ackDeferred = true;
      st->ackOwedSince = now;
      ackLater.push_back(st);
    }
  }
  ackAtEnd.clear();
  sendDueAcks(now);
  releaseHeld(now);
  inBatch = false;
  // One hand-over per executor for the whole batch.
  while (!woken.empty()) {
    asio::any_io_executor ex = woken.front()->ex;
    std::vector<std::shared_ptr<ConnState>> group;
    std::erase_if(woken, [&](std::shared_ptr<ConnState>& st) {
      if (st->ex != ex) return false;
      group.push_back(std::move(st));
      return true;
    });
    asio::post(ex, [group = std::move(group)] {
      for (const auto& st : group) st->service();
    });
  }
  if (batchOut.empty()) return;
  if (replies != nullptr) {
    for (auto& p : batchOut) replies->push_back(std::move(p));
    batchOut.clear();
    return;
  }
  std::lock_guard<std::mutex> lock(outMu);
  for (auto& p : batchOut) {
    if (closed || out.size() >= kOutQueuePackets) break;  // dropped
    out.push_back(std::move(p));
  }
  batchOut.clear();
  outCv.notify_one();
}

void Stack::sendDueAcks(Clock::time_point now) {
  std::erase_if(ackLater, [&](const std::shared_ptr<ConnState>& st) {
    if (!owesAck(*st) || st->segsUnacked == 0) {
      if (!owesAck(*st)) st->segsUnacked = 0;
      st->ackDeferred = false;
      return true;
    }
    if (now - st->ackOwedSince < kAckDelay) return false;
    st->ackDeferred = false;
    sendAck(*st);
    return true;
  });
  // When the tunnel falls quiet, lwIP's timer thread sends what is left.
  if (!ackLater.empty() && !ackTimerArmed) {
    ackTimerArmed = true;
    sys_timeout(static_cast<u32_t>(kAckDelay.count()), &Stack::ackTimer, this);
  }
}

void Stack::ackTimer(void* arg) {
  auto* s = static_cast<Stack*>(arg);
  s->ackTimerArmed = false;
  s->sendDueAcks(Clock::now());
}

void Stack::holdDelivery(const std::shared_ptr<ConnState>& st, Clock::time_point now) {
  if (st->rxHeld) return;
  st->rxHeld = true;
  st->rxHeldSince = now;
  heldRx.push_back(st);
}

void Stack::releaseHeld(Clock::time_point now) {
  auto next = Clock::time_point::max();
  std::erase_if(heldRx, [&](const std::shared_ptr<ConnState>& st) {
    if (!st->rxHeld) return true;  // woken meanwhile
    const auto due = st->rxHeldSince + kDeliverHoldAtMost;
    if (now < due) {
      next = std::min(next, due);
      return false;
    }
    st->rxHeld = false;
    st->rxWokenAt = now;
    wake(st);
    return true;
  });
  // When the tunnel falls quiet, lwIP's timer thread wakes what is left.
  if (!heldRx.empty() && !rxTimerArmed) {
    rxTimerArmed = true;
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
    sys_timeout(static_cast<u32_t>(std::max<long long>(wait, 1)), &Stack::rxTimer, this);
  }
}

void Stack::rxTimer(void* arg) {
  auto* s = static_cast<Stack*>(arg);
  s->rxTimerArmed = false;
  s->releaseHeld(Clock::now());
}

// Acknowledge at most every this many segments within a batch.
constexpr int kAckEverySegments = 32;

extern "C" signed char velmora_tcp_inpacket(struct tcp_pcb* pcb, struct pbuf* p) {
  if (pcb->state != ESTABLISHED || p->tot_len == 0) return ERR_OK;
  auto* st = static_cast<ConnState*>(pcb->callback_arg);
  if (st == nullptr || !st->stack->inBatch) return ERR_OK;
  // lwIP acknowledges every second segment at once (its delayed-ACK flag
  // set turns into "now"); with the flag cleared it only marks the ACK as
  // delayed, and the batch's end sends it.
  if (++st->segsUnacked < kAckEverySegments) {
    pcb->flags &= static_cast<tcpflags_t>(~TF_ACK_DELAY);
  } else {
    st->segsUnacked = 0;
  }
  if (!st->ackQueued) {
    st->ackQueued = true;
    st->stack->ackAtEnd.push_back(st->shared_from_this());
  }
  return ERR_OK;
}

err_t Stack::netifInit(struct netif* nif) {
  auto* s = static_cast<Stack*>(nif->state);
  nif->name[0] = 'v';
  nif->name[1] = 't';
  nif->mtu = static_cast<u16_t>(s->mtu);
  nif->output = &Stack::netifOutput;
  nif->output_ip6 = &Stack::netifOutput6;
  nif->flags = 0;  // point to point: no ARP, no broadcast
  return ERR_OK;
}

err_t Stack::netifOutput(struct netif* nif, struct pbuf* p, const ip4_addr_t*) {
  return output(nif, p);
}

err_t Stack::netifOutput6(struct netif* nif, struct pbuf* p, const ip6_addr_t*) {
  return output(nif, p);
}

err_t Stack::output(struct netif* nif, struct pbuf* p) {
  auto* s = static_cast<Stack*>(nif->state);
  Packet pkt(p->tot_len);
  pbuf_copy_partial(p, pkt.data(), p->tot_len, 0);
  if (s->inBatch) {
    s->batchOut.push_back(std::move(pkt));  // handed on at the batch's end
    return ERR_OK;
  }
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

  {
    CoreLock core;
    std::unordered_map<ConnState*, std::shared_ptr<ConnState>> live;
    live.swap(conns);
    // Resets go out through the device while it still drains, so that the
    // far ends learn at once that these connections are gone.
    for (auto& [_, st] : live) st->detach(true);
    // Connections in TIME-WAIT on this address must not answer a later
    // session that gets the same address.
    for (struct tcp_pcb* pcb = tcp_tw_pcbs; pcb != nullptr;) {
      struct tcp_pcb* next = pcb->next;
      if (isOurs(pcb->local_ip)) tcp_abort(pcb);
      pcb = next;
    }
    sys_untimeout(&Stack::ackTimer, this);
    ackLater.clear();
    sys_untimeout(&Stack::rxTimer, this);
    heldRx.clear();
    resolver->FailAll(ErrDeviceClosed);
    velmora_dns_flush_pending();
    // Not netif_set_down first: removal resets what is still bound here.
    netif_remove(nif.get());
    nif.reset();
    for (auto& [_, st] : live) {
      bool wasConnected;
      {
        std::lock_guard<std::mutex> lock(st->mu);
        wasConnected = st->connected;
      }
      st->fail(asio::error::connection_reset,
               wasConnected ? Error::NewError("connection reset: tunnel closed") : ErrDeviceClosed);
    }
  }

  std::lock_guard<std::mutex> lock(outMu);
  closed = true;  // readers get what is queued, then the error
  outCv.notify_all();
}

Result<ip_addr_t> Stack::lookup(const Context& ctx, const std::string& host, bool fresh) {
  if (auto lit = parseIP(host)) return *lit;
  if (host.empty() || host.size() >= DNS_MAX_NAME_LENGTH) {
    return Error::NewError("lookup " + host + ": invalid host name");
  }
  auto w = std::make_shared<SyncLookup>();
  std::optional<ip_addr_t> kept;
  {
    CoreLock core;
    if (isClosed()) return ErrDeviceClosed.Wrap("lookup " + host);
    kept = resolver->Lookup(host, fresh, w);
  }
  if (kept) return *kept;
  int which = engine::runtimex::Select(
      {SignalCase(ctx.Done()), SignalCase(closedSig), SignalCase(w->done)});
  if (which != 2) {
    w->gaveUp = true;
    if (which == 0) return ctx.Err().Wrap("lookup " + host);
    return ErrDeviceClosed.Wrap("lookup " + host);
  }
  std::lock_guard<std::mutex> lock(w->mu);
  if (!w->result->Ok()) return w->result->Err().Wrap("lookup " + host);
  return **w->result;
}

Device::~Device() { stack_->close(); }

Result<size_t> Device::ReadPackets(std::vector<Packet>& out, size_t max) {
  if (max == 0) return size_t{0};
  std::unique_lock<std::mutex> lock(stack_->outMu);
  stack_->outCv.wait(lock, [&] { return stack_->closed || !stack_->out.empty(); });
  if (stack_->out.empty()) return ErrDeviceClosed;
  size_t n = 0;
  while (n < max && !stack_->out.empty()) {
    out.push_back(std::move(stack_->out.front()));
    stack_->out.pop_front();
    n++;
  }
  return n;
}

Result<size_t> Device::WritePackets(std::span<const std::span<const uint8_t>> packets,
                                    std::vector<Packet>* replies) {
  Stack& s = *stack_;
  CoreLock core;
  if (s.isClosed() || s.nif == nullptr) return ErrDeviceClosed;
  s.inBatch = true;
  for (const auto& pkt : packets) {
    size_t len = pkt.size();
    // Only packets addressed to this interface get in.
    if (len > 0xFFFF || !s.isAddressedToUs(pkt)) continue;
    struct pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(len), PBUF_RAM);
    if (p == nullptr) continue;  // out of memory: the sender retransmits
    pbuf_take(p, pkt.data(), static_cast<u16_t>(len));
    if (s.nif->input(p, s.nif.get()) != ERR_OK) pbuf_free(p);
  }
  s.endBatch(replies);
  return packets.size();
}

void Device::Close() { stack_->close(); }

void Net::AsyncDial(Executor ex, std::string_view network, std::string_view address,
                    Clock::duration timeout, DialHandler done) {
  const std::string addrText(address);
  auto fail = [&](std::string text) {
    asio::post(ex, [done = std::move(done), text = std::move(text)] {
      done(Error::NewError(text), nullptr);
    });
  };
  Resolver::Family family = Resolver::Family::kIPv4ThenIPv6;
  if (network == "tcp4") {
    family = Resolver::Family::kIPv4;
  } else if (network == "tcp6") {
    family = Resolver::Family::kIPv6;
  } else if (network != "tcp") {
    return fail("dial " + std::string(network) + " " + addrText + ": unsupported network");
  }
  std::string host, portText;
  if (!engine::model::SplitHostPort(address, &host, &portText)) {
    bool noPort = address.find(':') == std::string_view::npos;
    return fail("dial tcp " + addrText + (noPort ? ": missing port in address" : ": invalid port"));
  }
  const unsigned port = static_cast<unsigned>(std::stoul(portText));
  if (port == 0) return fail("dial tcp " + addrText + ": invalid port");
  std::optional<ip_addr_t> ip = parseIP(host);
  if (!ip && host.find(':') != std::string::npos) {
    return fail("dial tcp " + addrText + ": invalid IPv6 address");
  }
  if (ip && ((IP_IS_V6(&*ip) && family == Resolver::Family::kIPv4) ||
             (IP_IS_V4(&*ip) && family == Resolver::Family::kIPv6))) {
    return fail("dial " + std::string(network) + " " + addrText + ": address of the wrong family");
  }
  if (!ip && (host.empty() || host.size() >= DNS_MAX_NAME_LENGTH)) {
    return fail("dial tcp " + addrText + ": lookup " + host + ": invalid host name");
  }
  if (stack_->isClosed()) {
    asio::post(ex, [done = std::move(done), addrText] {
      done(ErrDeviceClosed.Wrap("dial tcp " + addrText), nullptr);
    });
    return;
  }
  auto op =
      std::make_shared<DialOp>(stack_, ex, addrText, std::move(host), family, std::move(done));
  op->Start(timeout, ip, static_cast<uint16_t>(port));
}

Result<std::vector<std::string>> Net::LookupHost(const Context& ctx, std::string_view host) {
  auto ip = stack_->lookup(ctx, std::string(host), true);
  if (!ip.Ok()) return ip.Err();
  return std::vector<std::string>{ipText(*ip)};
}

Result<Created> Create(const Options& opts) {
  if (opts.localAddresses.empty()) return Error::NewError("netstack: no local address");
  auto addr = parseIPv4(opts.localAddresses.front());
  if (!addr) {
    return Error::NewError("netstack: bad local address \"" + opts.localAddresses.front() + "\"");
  }
  if (opts.mtu < 576 || opts.mtu > 65535) return Error::NewError("netstack: bad MTU");
  std::optional<ip6_addr_t> addr6;
  if (!opts.localIPv6.empty()) {
    addr6 = parseIPv6(opts.localIPv6);
    if (!addr6)
      return Error::NewError("netstack: bad local IPv6 address \"" + opts.localIPv6 + "\"");
  }
  std::vector<ip4_addr_t> dns;
  for (const auto& d : opts.dnsServers) {
    auto a = parseIPv4(d);
    if (!a) return Error::NewError("netstack: bad DNS server \"" + d + "\"");
    if (dns.size() < DNS_MAX_SERVERS) dns.push_back(*a);
  }

  initLwipOnce();
  auto s = std::make_shared<Stack>();
  s->addr = *addr;
  s->addr6 = addr6;
  s->mtu = opts.mtu;
  s->nif = std::make_unique<struct netif>();
  std::memset(s->nif.get(), 0, sizeof(struct netif));
  {
    CoreLock core;
    ip4_addr_t mask, gw;
    IP4_ADDR(&mask, 255, 255, 255, 255);
    ip4_addr_set_zero(&gw);
    if (netif_add(s->nif.get(), &s->addr, &mask, &gw, s.get(), &Stack::netifInit, ip_input) ==
        nullptr) {
      return Error::NewError("netstack: cannot add the interface");
    }
    if (s->addr6) {
      // Usable at once: the server assigned it, nobody else on the tunnel
      // has it.
      netif_ip6_addr_set(s->nif.get(), 0, &*s->addr6);
      netif_ip6_addr_set_state(s->nif.get(), 0, IP6_ADDR_PREFERRED);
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
