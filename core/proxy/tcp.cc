#include "core/proxy/tcp.h"

#include <boost/asio/post.hpp>

#include <chrono>
#include <cstring>
#include <future>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>

#include "core/engine/runtimex/socket_error_win.h"
#else
#include <arpa/inet.h>
#include <cerrno>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace core::proxy {

using engine::Error;
using engine::Result;

namespace {

#ifdef _WIN32
using Socket = SOCKET;
constexpr Socket kNoSocket = INVALID_SOCKET;
int lastSocketError() { return WSAGetLastError(); }
void closeSocket(Socket s) { closesocket(s); }
std::string errorText(int e) { return engine::runtimex::SocketErrorText(e); }
struct WinsockInit {
  WinsockInit() {
    WSADATA d;
    WSAStartup(MAKEWORD(2, 2), &d);
  }
};
void ensureSockets() { static WinsockInit init; }
#else
using Socket = int;
constexpr Socket kNoSocket = -1;
int lastSocketError() { return errno; }
void closeSocket(Socket s) { ::close(s); }
std::string errorText(int e) { return std::strerror(e); }
void ensureSockets() {}
#endif

std::string addrText(const sockaddr* sa) {
  char host[INET6_ADDRSTRLEN] = {0};
  unsigned port = 0;
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    port = ntohs(in->sin_port);
  } else if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    port = ntohs(in6->sin6_port);
  }
  return joinHostPort(host, std::to_string(port));
}

struct AddrInfoDeleter {
  void operator()(addrinfo* ai) const { freeaddrinfo(ai); }
};

}  // namespace

bool splitHostPort(std::string_view address, std::string& host, std::string& port) {
  if (!address.empty() && address[0] == '[') {
    size_t end = address.find(']');
    if (end == std::string_view::npos || end + 1 >= address.size() || address[end + 1] != ':') {
      return false;
    }
    host = std::string(address.substr(1, end - 1));
    port = std::string(address.substr(end + 2));
  } else {
    size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return false;
    host = std::string(address.substr(0, colon));
    port = std::string(address.substr(colon + 1));
    if (host.find(':') != std::string::npos) return false;  // v6 needs brackets
  }
  return !port.empty();
}

std::string joinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out = "[";
    out.append(host);
    out += "]:";
  } else {
    out = std::string(host) + ":";
  }
  out.append(port);
  return out;
}

Result<std::unique_ptr<Listener>> listenTcp(std::string_view address) {
  ensureSockets();
  std::string host, port;
  if (!splitHostPort(address, host, port)) {
    return Error::NewError("address " + std::string(address) + ": missing port in address");
  }
  // A listen address is numeric (or "localhost"): never a name lookup.
  if (host == "localhost") host = "127.0.0.1";
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV | AI_NUMERICHOST;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) {
    return Error::NewError("lookup " + std::string(address) + ": " + gai_strerror(rc));
  }
  std::unique_ptr<addrinfo, AddrInfoDeleter> guard(res);
  std::string lastErr = "no address";
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    Socket s = ::socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
    if (s == kNoSocket) {
      lastErr = "socket: " + errorText(lastSocketError());
      continue;
    }
#ifdef _WIN32
    // Refuse to share the port with another process.
    int excl = 1;
    setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&excl), sizeof excl);
#else
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
#endif
    if (::bind(s, ai->ai_addr, static_cast<int>(ai->ai_addrlen)) != 0) {
      lastErr = "bind " + std::string(address) + ": " + errorText(lastSocketError());
      closeSocket(s);
      continue;
    }
    if (::listen(s, SOMAXCONN) != 0) {
      lastErr = "listen " + std::string(address) + ": " + errorText(lastSocketError());
      closeSocket(s);
      continue;
    }
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    getsockname(s, reinterpret_cast<sockaddr*>(&bound), &len);
    return std::make_unique<Listener>(s, ai->ai_family == AF_INET6,
                                      addrText(reinterpret_cast<sockaddr*>(&bound)));
  }
  return Error::NewError(lastErr);
}

Listener::Listener(boost::asio::ip::tcp::acceptor::native_handle_type socket, bool v6,
                   std::string addr)
    : acceptor_(io_, v6 ? boost::asio::ip::tcp::v6() : boost::asio::ip::tcp::v4(), socket),
      addr_(std::move(addr)) {}

Listener::~Listener() = default;

void Listener::Close() {
  boost::asio::post(io_, [this] {
    boost::system::error_code ec;
    acceptor_.close(ec);
    for (auto* c : clients_) c->close(ec);
    if (transport_) transport_->CloseIdle();
  });
}

namespace {

// Runs `fn` on the loop; waits for it unless the loop does not run.
void runOnLoop(boost::asio::io_context& io, std::function<void()> fn) {
  auto done = std::make_shared<std::promise<void>>();
  boost::asio::post(io, [fn = std::move(fn), done] {
    fn();
    done->set_value();
  });
  done->get_future().wait_for(std::chrono::seconds(5));
}

}  // namespace

void Listener::Use(const CurrentTunnel& tunnel, std::shared_ptr<Transport> transport) {
  tunnel_ = &tunnel;
  transport_ = std::move(transport);
}

void Listener::SetTransportOptions(TransportOptions opts) {
  runOnLoop(io_, [this, opts = std::move(opts)]() mutable {
    if (transport_) transport_->CloseIdle();
    transport_ = std::make_shared<Transport>(*tunnel_, std::move(opts));
  });
}

void Listener::CloseIdleConnections() {
  runOnLoop(io_, [this] {
    if (transport_) transport_->CloseIdle();
  });
}

}  // namespace core::proxy
