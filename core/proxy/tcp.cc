#include "core/proxy/tcp.h"

#include <atomic>
#include <cstring>
#include <mutex>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>

#include "core/engine/runtimex/socket_error_win.h"
#else
#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace core::proxy {

using engine::Error;
using engine::Result;
using engine::runtimex::Clock;

const Error ErrDeadline = Error::NewError("i/o timeout");
const Error ErrClosed = Error::NewError("use of closed network connection");

namespace {

#ifdef _WIN32
using Socket = SOCKET;
constexpr Socket kNoSocket = INVALID_SOCKET;
int lastSocketError() { return WSAGetLastError(); }
bool wouldBlock(int e) { return e == WSAEWOULDBLOCK || e == WSAEINPROGRESS; }
bool interrupted(int) { return false; }
void closeSocket(Socket s) { closesocket(s); }
int pollSocket(pollfd* p, int ms) { return WSAPoll(p, 1, ms); }
std::string errorText(int e) { return engine::runtimex::SocketErrorText(e); }
void setNonBlocking(Socket s, bool on) {
  u_long mode = on ? 1 : 0;
  ioctlsocket(s, FIONBIO, &mode);
}
struct WinsockInit {
  WinsockInit() {
    WSADATA d;
    WSAStartup(MAKEWORD(2, 2), &d);
  }
};
void ensureSockets() { static WinsockInit init; }
constexpr int kShutBoth = SD_BOTH;
#else
using Socket = int;
constexpr Socket kNoSocket = -1;
int lastSocketError() { return errno; }
bool wouldBlock(int e) { return e == EAGAIN || e == EWOULDBLOCK || e == EINPROGRESS; }
bool interrupted(int e) { return e == EINTR; }
void closeSocket(Socket s) { ::close(s); }
int pollSocket(pollfd* p, int ms) { return ::poll(p, 1, ms); }
std::string errorText(int e) { return std::strerror(e); }
void setNonBlocking(Socket s, bool on) {
  int fl = fcntl(s, F_GETFL, 0);
  fcntl(s, F_SETFL, on ? (fl | O_NONBLOCK) : (fl & ~O_NONBLOCK));
}
void ensureSockets() {}
constexpr int kShutBoth = SHUT_RDWR;
#endif

// Longest single poll: deadlines set while a call is blocked are noticed
// within this time.
constexpr int kPollSliceMs = 200;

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

// A connected socket in non-blocking mode; reads and writes wait with poll
// so that deadlines and Close can cut them short.
class TcpConn : public Conn {
 public:
  explicit TcpConn(Socket s) : s_(s) {
    setNonBlocking(s_, true);
    int one = 1;
    setsockopt(s_, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  }
  ~TcpConn() override {
    Close();
    closeSocket(s_);
  }

  Result<size_t> Read(uint8_t* buf, size_t len) override {
    if (len == 0) return size_t{0};
    for (;;) {
      if (closed_.load()) return ErrClosed;
#ifdef _WIN32
      int n = ::recv(s_, reinterpret_cast<char*>(buf), static_cast<int>(len), 0);
#else
      ssize_t n = ::recv(s_, buf, len, 0);
#endif
      if (n >= 0) {
        if (closed_.load() && n == 0) return ErrClosed;
        return static_cast<size_t>(n);
      }
      int e = lastSocketError();
      if (interrupted(e)) continue;
      if (!wouldBlock(e)) return closed_.load() ? ErrClosed : Error::NewError("read: " + errorText(e));
      if (Error err = waitReady(POLLIN)) return err;
    }
  }

  Result<size_t> Write(const uint8_t* buf, size_t len) override {
    size_t done = 0;
    while (done < len) {
      if (closed_.load()) return ErrClosed;
#ifdef _WIN32
      int n = ::send(s_, reinterpret_cast<const char*>(buf + done), static_cast<int>(len - done), 0);
#elif defined(MSG_NOSIGNAL)
      ssize_t n = ::send(s_, buf + done, len - done, MSG_NOSIGNAL);
#else
      ssize_t n = ::send(s_, buf + done, len - done, 0);
#endif
      if (n > 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      int e = lastSocketError();
      if (n < 0 && interrupted(e)) continue;
      if (n < 0 && !wouldBlock(e)) {
        return closed_.load() ? ErrClosed : Error::NewError("write: " + errorText(e));
      }
      if (Error err = waitReady(POLLOUT)) return err;
    }
    return done;
  }

  void SetDeadline(std::optional<Clock::time_point> t) override {
    std::lock_guard<std::mutex> lock(mu_);
    deadline_ = t;
  }

  void Close() override {
    if (closed_.exchange(true)) return;
    // shutdown wakes pollers; the descriptor itself is closed in the
    // destructor, when no call can still be using it.
    ::shutdown(s_, kShutBoth);
  }

 private:
  Error waitReady(short events) {
    for (;;) {
      if (closed_.load()) return ErrClosed;
      int ms = kPollSliceMs;
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (deadline_) {
          auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - Clock::now()).count();
          if (left <= 0) return ErrDeadline;
          if (left < ms) ms = static_cast<int>(left);
        }
      }
      pollfd p{};
      p.fd = s_;
      p.events = events;
      int r = pollSocket(&p, ms);
      if (r > 0) return {};
      if (r < 0 && !interrupted(lastSocketError())) {
        return Error::NewError("poll: " + errorText(lastSocketError()));
      }
    }
  }

  Socket s_;
  std::atomic<bool> closed_{false};
  std::mutex mu_;
  std::optional<Clock::time_point> deadline_;
};

class TcpListener : public Listener {
 public:
  TcpListener(Socket s, std::string addr) : s_(s), addr_(std::move(addr)) {}
  ~TcpListener() override {
    Close();
    closeSocket(s_);
  }

  Result<std::unique_ptr<Conn>> Accept() override {
    for (;;) {
      if (closed_.load()) return ErrClosed;
      pollfd p{};
      p.fd = s_;
      p.events = POLLIN;
      int r = pollSocket(&p, kPollSliceMs);
      if (r == 0) continue;
      if (r < 0) {
        if (interrupted(lastSocketError())) continue;
        return Error::NewError("accept: " + errorText(lastSocketError()));
      }
      Socket c = ::accept(s_, nullptr, nullptr);
      if (c == kNoSocket) {
        int e = lastSocketError();
        if (interrupted(e) || wouldBlock(e)) continue;
#ifndef _WIN32
        // Out of descriptors or an aborted handshake: transient, go on.
        if (e == ECONNABORTED || e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
          pollfd wait{};
          pollSocket(&wait, 50);
          continue;
        }
#endif
        if (closed_.load()) return ErrClosed;
        return Error::NewError("accept: " + errorText(e));
      }
      return std::unique_ptr<Conn>(new TcpConn(c));
    }
  }

  std::string Addr() const override { return addr_; }

  void Close() override { closed_.store(true); }

 private:
  Socket s_;
  std::string addr_;
  std::atomic<bool> closed_{false};
};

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
    setNonBlocking(s, true);
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    getsockname(s, reinterpret_cast<sockaddr*>(&bound), &len);
    return std::unique_ptr<Listener>(
        new TcpListener(s, addrText(reinterpret_cast<sockaddr*>(&bound))));
  }
  return Error::NewError(lastErr);
}

Result<std::unique_ptr<Conn>> dialTcp(const engine::runtimex::Context& ctx, std::string_view address) {
  ensureSockets();
  std::string host, port;
  if (!splitHostPort(address, host, port)) {
    return Error::NewError("dial tcp " + std::string(address) + ": missing port in address");
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) {
    return Error::NewError("dial tcp " + std::string(address) + ": lookup " + host + ": " +
                           gai_strerror(rc));
  }
  std::unique_ptr<addrinfo, AddrInfoDeleter> guard(res);
  std::string lastErr = "dial tcp " + std::string(address) + ": no address";
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    Socket s = ::socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
    if (s == kNoSocket) continue;
    setNonBlocking(s, true);
    int r = ::connect(s, ai->ai_addr, static_cast<int>(ai->ai_addrlen));
    if (r != 0 && !wouldBlock(lastSocketError())) {
      lastErr = "dial tcp " + std::string(address) + ": connect: " + errorText(lastSocketError());
      closeSocket(s);
      continue;
    }
    bool connected = (r == 0);
    while (!connected) {
      if (Error err = ctx.Err()) {
        closeSocket(s);
        return err.Wrap("dial tcp " + std::string(address));
      }
      pollfd p{};
      p.fd = s;
      p.events = POLLOUT;
      int pr = pollSocket(&p, 50);
      if (pr <= 0) continue;
      int soerr = 0;
      socklen_t len = sizeof soerr;
      getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soerr), &len);
      if (soerr != 0) {
        lastErr = "dial tcp " + std::string(address) + ": connect: " + errorText(soerr);
        break;
      }
      connected = true;
    }
    if (!connected) {
      closeSocket(s);
      continue;
    }
    return std::unique_ptr<Conn>(new TcpConn(s));
  }
  return Error::NewError(lastErr);
}

}  // namespace core::proxy
