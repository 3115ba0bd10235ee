/*
 * Builds the Linux end of a tun link for tests and runs small servers on it. EnterNamespaceWithTun
 * comes first, because the addresses the servers bind to exist only once the device is configured.
 * TunPump then carries packets between the device and the stack, so that queries and connections
 * from the stack reach DnsResponder and TcpServer through the kernel. The polling threads wake
 * after a short time-out to check a stop flag, and the servers' destructors join their threads
 * before closing the socket those use.
 */
#include "core/netstack/testing/tun_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/time.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace netstack_testing {

namespace {

bool run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

}  // namespace

std::string EnterNamespaceWithTun(const std::string& hostAddr, const std::string& subnet, int mtu,
                                  int* tunFd, const std::string& hostAddr6,
                                  const std::string& subnet6) {
  // unshare moves only the calling thread; threads started later inherit its namespace, while ones
  // already running would stay in the old one.
  if (unshare(CLONE_NEWNET) != 0) {
    return std::string("cannot create a network namespace (needs root): ") + std::strerror(errno);
  }
  int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) return std::string("no /dev/net/tun: ") + std::strerror(errno);
  struct ifreq ifr {};
  // IFF_NO_PI leaves out the packet-information header, so each read and write on the descriptor
  // is a bare IP packet.
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(ifr.ifr_name, "vtest0", IFNAMSIZ - 1);
  if (ioctl(fd, TUNSETIFF, &ifr) != 0) {
    close(fd);
    return std::string("cannot create a tun device: ") + std::strerror(errno);
  }
  // A /32 address brings no subnet with it, so the route has to send the subnet to the device. It
  // is added last because the kernel refuses routes through a device that is down.
  if (!run("ip link set lo up") || !run("ip addr add " + hostAddr + "/32 dev vtest0") ||
      !run("ip link set vtest0 up mtu " + std::to_string(mtu)) ||
      !run("ip route add " + subnet + " dev vtest0")) {
    close(fd);
    return "cannot configure the tun device with ip(8)";
  }
  // nodad skips duplicate address detection, so the IPv6 address can be bound at once.
  if (!hostAddr6.empty() && (!run("ip addr add " + hostAddr6 + "/128 dev vtest0 nodad") ||
                             !run("ip route add " + subnet6 + " dev vtest0"))) {
    close(fd);
    return "cannot give the tun device an IPv6 address with ip(8)";
  }
  *tunFd = fd;
  return "";
}

TunPump::TunPump(int tunFd, std::function<void(const uint8_t*, size_t)> toStack,
                 std::function<bool(std::vector<uint8_t>&)> fromStack)
    : fd_(tunFd) {
  in_ = std::thread([this, toStack] {
    // One read returns one packet, and 65536 bytes hold the largest IPv4 packet (65535).
    std::vector<uint8_t> buf(65536);
    while (!stop_) {
      struct pollfd p {
        fd_, POLLIN, 0
      };
      if (poll(&p, 1, 50) <= 0) continue;
      ssize_t n = read(fd_, buf.data(), buf.size());
      if (n > 0) toStack(buf.data(), static_cast<size_t>(n));
    }
  });
  out_ = std::thread([this, fromStack] {
    std::vector<uint8_t> pkt;
    while (!stop_ && fromStack(pkt)) {
      if (write(fd_, pkt.data(), pkt.size()) < 0) {
        // A full tun queue drops like a wire would.
      }
    }
  });
}

TunPump::~TunPump() { Stop(); }

// Can be called again, as the destructor does, since joined threads are skipped. The flag ends the
// reading thread within about 50 ms, but a fromStack call in progress is not interrupted: the
// second join waits until it returns. The tun descriptor stays open and belongs to the caller.
void TunPump::Stop() {
  stop_ = true;
  if (in_.joinable()) in_.join();
  if (out_.joinable()) out_.join();
}

DnsResponder::DnsResponder(const std::string& bindAddr, std::map<std::string, std::string> names,
                           std::vector<std::string> silent)
    : names_(std::move(names)), silent_(std::move(silent)) {
  fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(53);
  inet_pton(AF_INET, bindAddr.c_str(), &sa.sin_addr);
  if (bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) std::abort();
  thread_ = std::thread([this] { loop(); });
}

// The thread is joined before the close because loop still uses the socket. Held-back answers that
// are not yet due are dropped.
DnsResponder::~DnsResponder() {
  stop_ = true;
  thread_.join();
  close(fd_);
}

// loop calls the function with mu_ held, so it must not call this object's locking methods such as
// Queries or SetTtl.
void DnsResponder::ReplyWith(std::function<int(int)> replyWith) {
  std::lock_guard<std::mutex> lock(mu_);
  replyWith_ = std::move(replyWith);
}

void DnsResponder::Silence(std::vector<std::string> silent) {
  std::lock_guard<std::mutex> lock(mu_);
  silent_ = std::move(silent);
}

void DnsResponder::SetTtl(uint32_t seconds) {
  std::lock_guard<std::mutex> lock(mu_);
  ttl_ = seconds;
}

void DnsResponder::SetDelay(std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> lock(mu_);
  delay_ = delay;
}

// Names are counted in lower case, so ask in lower case. Queries that get no answer count too, and
// an unseen name gives 0.
int DnsResponder::Queries(const std::string& name) {
  std::lock_guard<std::mutex> lock(mu_);
  return queries_[name];
}

void DnsResponder::loop() {
  uint8_t buf[1500];
  while (!stop_) {
    {
      // Held-back answers that are due.
      std::lock_guard<std::mutex> lock(mu_);
      auto now = std::chrono::steady_clock::now();
      std::erase_if(pending_, [&](const Pending& a) {
        if (a.due > now) return false;
        sendto(fd_, a.answer.data(), a.answer.size(), 0,
               reinterpret_cast<const sockaddr*>(a.to.data()), static_cast<socklen_t>(a.to.size()));
        return true;
      });
    }
    struct pollfd p {
      fd_, POLLIN, 0
    };
    // The 10 ms limit also bounds how late a held-back answer goes out when no queries arrive.
    if (poll(&p, 1, 10) <= 0) continue;
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
    // The shortest question is 17 bytes: a 12-byte header, the zero label, and two bytes each for
    // type and class.
    if (n < 17) continue;
    // Question name.
    std::string name;
    size_t i = 12;
    while (i < static_cast<size_t>(n) && buf[i] != 0) {
      size_t l = buf[i++];
      if (i + l > static_cast<size_t>(n)) break;
      if (!name.empty()) name += '.';
      name.append(reinterpret_cast<char*>(buf + i), l);
      i += l;
    }
    size_t qend = i + 5;  // zero label, type, class
    if (qend > static_cast<size_t>(n)) continue;
    const bool aaaa = buf[i + 1] == 0 && buf[i + 2] == 28;
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    bool silent = false;
    int rcode = 0;
    uint32_t ttl;
    std::chrono::milliseconds delay;
    {
      std::lock_guard<std::mutex> lock(mu_);
      int n = ++queries_[name];
      if (replyWith_) rcode = replyWith_(n);
      silent = rcode == kSilent;
      for (auto& s : silent_) silent |= s == name;
      ttl = ttl_;
      delay = delay_;
    }
    if (silent) continue;
    // The answer reuses the query's header and question, so its ID matches. Anything after the
    // question is cut off, which is why the other record counts are zeroed below.
    std::vector<uint8_t> out(buf, buf + qend);
    out[2] = 0x81;  // response, recursion desired
    out[3] = 0x80;  // recursion available
    out[6] = out[7] = out[8] = out[9] = out[10] = out[11] = 0;
    auto it = names_.find(name);
    if (rcode > 0) {
      out[3] |= static_cast<uint8_t>(rcode & 0x0F);
    } else if (it == names_.end()) {
      out[3] |= 3;  // NXDOMAIN
    } else if ((it->second.find(':') != std::string::npos) == aaaa) {
      // Reached only when the stored address fits the type asked for. An IPv4 name asked for AAAA
      // skips this and goes out with no record and no error code.
      out[7] = 1;
      const uint8_t len = aaaa ? 16 : 4;
      // 0xC0 0x0C points back to the question name at offset 12. Type, class IN, a four-byte TTL
      // and the address length follow, most significant byte first: a TTL of 300 is stored as 0,
      // 0, 1, 44.
      uint8_t rr[12 + 16] = {0xC0, 0x0C, 0,  static_cast<uint8_t>(aaaa ? 28 : 1), 0, 1, 0, 0, 0,
                             0,    0,    len};
      rr[6] = static_cast<uint8_t>(ttl >> 24);
      rr[7] = static_cast<uint8_t>(ttl >> 16);
      rr[8] = static_cast<uint8_t>(ttl >> 8);
      rr[9] = static_cast<uint8_t>(ttl);
      inet_pton(aaaa ? AF_INET6 : AF_INET, it->second.c_str(), rr + 12);
      out.insert(out.end(), rr, rr + 12 + len);
    }
    if (delay.count() > 0) {
      std::lock_guard<std::mutex> lock(mu_);
      auto* f = reinterpret_cast<uint8_t*>(&from);
      // The sender's address is copied because from is gone by the time the answer is due.
      pending_.push_back({std::chrono::steady_clock::now() + delay, std::move(out),
                          std::vector<uint8_t>(f, f + fl)});
      continue;
    }
    sendto(fd_, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
  }
}

TcpServer::TcpServer(const std::string& bindAddr, std::function<void(int)> serve)
    : serve_(std::move(serve)) {
  const bool v6 = bindAddr.find(':') != std::string::npos;
  fd_ = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage ss{};
  socklen_t l = sizeof ss;
  if (v6) {
    auto* sa6 = reinterpret_cast<sockaddr_in6*>(&ss);
    sa6->sin6_family = AF_INET6;
    inet_pton(AF_INET6, bindAddr.c_str(), &sa6->sin6_addr);
  } else {
    auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
    sa->sin_family = AF_INET;
    inet_pton(AF_INET, bindAddr.c_str(), &sa->sin_addr);
  }
  if (bind(fd_, reinterpret_cast<sockaddr*>(&ss), l) != 0 || listen(fd_, 16) != 0) {
    std::abort();
  }
  // The port was left at 0 for bind, so the one the system chose has to be read back.
  getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &l);
  port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                   : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  accept_ = std::thread([this] {
    while (!stop_) {
      struct pollfd p {
        fd_, POLLIN, 0
      };
      if (poll(&p, 1, 50) <= 0) continue;
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // A stuck test must not hang the server's threads for ever.
      struct timeval tv {
        30, 0
      };
      setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      std::lock_guard<std::mutex> lock(mu_);
      // The descriptor is closed here once serve_ returns, so serve_ must not close it itself.
      clients_.emplace_back([this, c] {
        serve_(c);
        close(c);
      });
    }
  });
}

// The accepting thread is joined first, so clients_ no longer grows while its threads are joined.
// This waits until every serve_ call has returned.
TcpServer::~TcpServer() {
  stop_ = true;
  accept_.join();
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& t : clients_) t.join();
  close(fd_);
}

// The product alone would repeat every 256 bytes; the shifted term changes it for each block of
// 512. Byte 0 is 0, byte 1 is 131, byte 2 is 6 (262 - 256), and byte 512 is 1, so data misplaced
// by 512 bytes does not match.
uint8_t PatternByte(uint64_t i) { return static_cast<uint8_t>((i * 131 + (i >> 9)) & 0xFF); }

}  // namespace netstack_testing
