#include "core/proxy/test_util.h"

#include <cstring>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include "core/proxy/tcp.h"

namespace core::proxy {

namespace {

// Resolves with the system and keeps only loopback addresses, so a test can
// never reach past this machine.
std::vector<std::string> loopbackAddresses(const std::string& host) {
  std::vector<std::string> out;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0) return out;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      auto* in = reinterpret_cast<sockaddr_in*>(ai->ai_addr);
      const auto* b = reinterpret_cast<const uint8_t*>(&in->sin_addr);
      if (b[0] == 127) out.push_back(std::to_string(b[0]) + "." + std::to_string(b[1]) + "." +
                                     std::to_string(b[2]) + "." + std::to_string(b[3]));
    } else if (ai->ai_family == AF_INET6) {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(ai->ai_addr);
      static const uint8_t loop6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
      if (std::memcmp(&in6->sin6_addr, loop6, 16) == 0) out.push_back("::1");
    }
  }
  freeaddrinfo(res);
  return out;
}

}  // namespace

engine::Result<std::unique_ptr<Conn>> LoopbackNet::DialContext(const engine::runtimex::Context& ctx,
                                                               std::string_view network,
                                                               std::string_view address) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    dialed_.emplace_back(address);
  }
  if (network != "tcp") return engine::Error::NewError("unsupported network");
  std::string host, port;
  if (!splitHostPort(address, host, port)) return engine::Error::NewError("bad address");
  auto addrs = loopbackAddresses(host);
  if (addrs.empty()) return engine::Error::NewError("not a loopback destination: " + host);
  engine::Error last;
  for (const auto& a : addrs) {
    auto c = dialTcp(ctx, joinHostPort(a, port));
    if (c.Ok()) return c;
    last = c.Err();
  }
  return last;
}

engine::Result<std::vector<std::string>> LoopbackNet::LookupHost(const engine::runtimex::Context&,
                                                                 std::string_view host) {
  auto addrs = loopbackAddresses(std::string(host));
  if (addrs.empty()) return engine::Error::NewError("no such host");
  return addrs;
}

std::vector<std::string> LoopbackNet::Dialed() {
  std::lock_guard<std::mutex> lock(mu_);
  return dialed_;
}

engine::Result<size_t> MemConn::Read(uint8_t* buf, size_t len) {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return engine::Error::NewError("use of closed network connection");
  size_t n = std::min(len, input_.size() - pos_);
  if (chunk_ > 0) n = std::min(n, chunk_);
  std::memcpy(buf, input_.data() + pos_, n);
  pos_ += n;
  return n;
}

engine::Result<size_t> MemConn::Write(const uint8_t* buf, size_t len) {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return engine::Error::NewError("use of closed network connection");
  out_.append(reinterpret_cast<const char*>(buf), len);
  return len;
}

void MemConn::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  closed_ = true;
}

std::string MemConn::Written() {
  std::lock_guard<std::mutex> lock(mu_);
  return out_;
}

}  // namespace core::proxy
