// Feeds arbitrary client bytes to the proxy's protocol handlers through a
// real loopback connection to a running proxy. No tunnel is up, so every
// dial fails and no traffic leaves the process.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "core/proxy/proxy.h"
#include "core/proxy/tcp.h"

namespace {

core::proxy::Listener& proxyListener() {
  static core::proxy::Listener* l = [] {
    auto r = core::proxy::listenTcp("127.0.0.1:0");
    if (!r.Ok()) std::abort();
    auto* listener = r->release();
    // Never up.
    static core::CurrentTunnel tunnel;
    std::thread([listener] {
      core::proxy::serveProxy(*listener, tunnel, std::make_shared<core::proxy::Transport>(tunnel));
    }).detach();
    return listener;
  }();
  return *l;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string host, port;
  engine::model::SplitHostPort(proxyListener().Addr(), &host, &port);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
  inet_pton(AF_INET, host.c_str(), &sa.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return 0;
  }
  // The first byte picks how the input is split into writes, so that
  // parsers also see requests arriving a few bytes at a time.
  size_t chunk = data[0] % 8;
  for (size_t off = 1; off < size;) {
    size_t n = chunk == 0 ? size - off : std::min(chunk, size - off);
    if (::send(fd, data + off, n, MSG_NOSIGNAL) < 0) break;
    off += n;
  }
  ::shutdown(fd, SHUT_WR);
  timeval tv{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[4096];
  while (::recv(fd, buf, sizeof buf, 0) > 0) {
  }
  ::close(fd);
  return 0;
}
