// Test support: a Linux tun device in a private network namespace, used as
// the far end of a netstack. The whole test process moves into a new
// network namespace, so nothing it sends can leave the machine.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace netstack_testing {

// Moves the process into a fresh network namespace and opens a tun device
// "vtest0" with `hostAddr` on the Linux side and a route to `subnet` through
// it (and `hostAddr6` with a route to `subnet6`, when given). Returns an
// empty string on success or why it is not possible here (callers skip
// then). Call before starting any thread.
std::string EnterNamespaceWithTun(const std::string& hostAddr, const std::string& subnet, int mtu,
                                  int* tunFd, const std::string& hostAddr6 = "",
                                  const std::string& subnet6 = "");

// Copies packets between a tun fd and two callbacks until Stop.
class TunPump {
 public:
  // `toStack` receives each packet read from the tun; `fromStack` is polled
  // by a second thread and returns the next packet for the tun (false when
  // the stack is gone).
  TunPump(int tunFd, std::function<void(const uint8_t*, size_t)> toStack,
          std::function<bool(std::vector<uint8_t>&)> fromStack);
  ~TunPump();
  void Stop();

 private:
  int fd_;
  std::atomic<bool> stop_{false};
  std::thread in_, out_;
};

// A tiny DNS responder on UDP port 53 of `bindAddr`: A records (AAAA for an
// IPv6 address) from `names`, an empty answer when a name has no address of
// the type asked for, NXDOMAIN for other names, and no answer at all for
// names in `silent`.
class DnsResponder {
 public:
  static constexpr int kSilent = -1;
  DnsResponder(const std::string& bindAddr, std::map<std::string, std::string> names,
               std::vector<std::string> silent);
  // The n-th query (1-based) of a name is answered as usual when replyWith(n)
  // is 0, not at all when it is kSilent, and with that response code
  // (2 SERVFAIL, 3 NXDOMAIN, 5 REFUSED, ...) otherwise.
  void ReplyWith(std::function<int(int)> replyWith);
  void Silence(std::vector<std::string> silent);
  // Answers carry this TTL (60 s unless set).
  void SetTtl(uint32_t seconds);
  // Every answer is sent this long after its query (queries meanwhile are
  // still taken).
  void SetDelay(std::chrono::milliseconds delay);
  ~DnsResponder();
  int Queries(const std::string& name);

 private:
  struct Pending {
    std::chrono::steady_clock::time_point due;
    std::vector<uint8_t> answer;
    std::vector<uint8_t> to;  // sockaddr_in
  };
  void loop();
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::map<std::string, std::string> names_;
  std::vector<std::string> silent_;
  std::mutex mu_;
  std::map<std::string, int> queries_;
  std::function<int(int)> replyWith_;
  uint32_t ttl_ = 60;
  std::chrono::milliseconds delay_{0};
  std::vector<Pending> pending_;
  std::thread thread_;
};

// A TCP listener on `bindAddr` (IPv4 or IPv6), port chosen by the system; each accepted
// connection is served by `serve(fd)` on its own thread.
class TcpServer {
 public:
  TcpServer(const std::string& bindAddr, std::function<void(int)> serve);
  ~TcpServer();
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::function<void(int)> serve_;
  std::mutex mu_;
  std::vector<std::thread> clients_;
  std::thread accept_;
};

// Deterministic test data: byte i of a stream is a function of i.
uint8_t PatternByte(uint64_t i);

}  // namespace netstack_testing
