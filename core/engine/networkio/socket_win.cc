// Winsock sockets: the same functions as socket_posix.cc. Blocked calls wait in WSAPoll slices so
// that Close and deadline changes take effect within one slice.
#ifdef _WIN32

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/engine/bytesx/bytesx.h"
#include "core/engine/networkio/socket.h"
#include "core/engine/networkio/sysdialer.h"
#include "core/engine/runtimex/chan.h"
#include "core/engine/runtimex/context.h"
#include "core/engine/runtimex/socket_error_win.h"

namespace engine::networkio {

using Clock = runtimex::Clock;

namespace {

// Longest single wait in WSAPoll. A lower value notices Close, deadlines and cancelled contexts
// sooner at the price of more wake-ups; a deadline 10 ms away may be noticed only when a 50 ms
// slice ends.
constexpr int kSliceMs = 50;

// Winsock refuses other calls until WSAStartup has run, so both entry points, DialContext and
// listenNumeric, call this first. The flag makes repeated and concurrent calls harmless; Winsock
// then stays loaded for the life of the process.
void startWinsock() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  });
}

std::string wsaText(int e) { return lowerFirstLetter(runtimex::SocketErrorText(e)); }

// A connected socket whose Read and Write pass one Winsock call to io, which counts it and lets
// loop repeat it. Nothing wakes a waiting call directly: it returns from WSAPoll after at most one
// slice and reads closed_ and its deadline again under mu_. The socket itself must be
// non-blocking, as recv and send are called without a flag for that.
class SocketConn final : public model::NetConn {
 public:
  SocketConn(SOCKET s, bool stream, std::string network, model::Addr local, model::Addr remote)
      : s_(s),
        stream_(stream),
        network_(std::move(network)),
        local_(std::move(local)),
        remote_(std::move(remote)) {}
  // Close leaves INVALID_SOCKET behind once the handle is gone, so it is not closed twice. No call
  // may be running any more.
  ~SocketConn() override {
    if (s_ != INVALID_SOCKET) closesocket(s_);
  }

  Result<size_t> Read(std::span<uint8_t> buf) override {
    return io(true, [&] {
      // Winsock takes the length as an int, so a larger buffer is offered only up to 2147483647
      // bytes; a short read is a normal result.
      return recv(s_, reinterpret_cast<char*>(buf.data()),
                  static_cast<int>(std::min<size_t>(buf.size(), INT32_MAX)), 0);
    });
  }

  Result<size_t> Write(std::span<const uint8_t> data) override {
    size_t sent = 0;
    // Runs at least once, so an empty datagram is still sent. A stream repeats until all is out:
    // of 3 GiB the first send offers 2147483647 bytes and later ones the rest.
    do {
      Result<size_t> n = io(false, [&] {
        return send(s_, reinterpret_cast<const char*>(data.data() + sent),
                    static_cast<int>(std::min<size_t>(data.size() - sent, INT32_MAX)), 0);
      });
      if (!n.Ok()) return n.Err();
      sent += *n;
    } while (stream_ && sent < data.size());
    return sent;
  }

  Error Close() override {
    std::lock_guard lock(mu_);
    if (closed_) return model::ErrNetClosed;
    closed_ = true;
    // With no call in progress the handle can go now. Otherwise closing it would let the system
    // reuse its number under a running recv or send, so that is left to io.
    if (inflight_ == 0) {
      closesocket(s_);
      s_ = INVALID_SOCKET;
    } else {
      shutdown(s_, SD_BOTH);  // the last call in progress closes it
    }
    return {};
  }

  model::Addr LocalAddr() const override { return local_; }
  model::Addr RemoteAddr() const override { return remote_; }
  Error SetReadDeadline(model::Deadline t) override { return set(readDeadline_, t); }
  Error SetWriteDeadline(model::Deadline t) override { return set(writeDeadline_, t); }

 private:
  // Only stores the value; a waiting call picks it up when its current slice ends.
  Error set(model::Deadline& slot, model::Deadline t) {
    std::lock_guard lock(mu_);
    if (closed_) return model::ErrNetClosed;
    slot = t;
    return {};
  }

  // Counts the operation so that Close leaves the socket open under it. The lock is released while
  // loop runs, or Close and the deadline setters would wait for a blocked read.
  template <typename Op>
  Result<size_t> io(bool reading, Op op) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return model::ErrNetClosed;
      ++inflight_;
    }
    Result<size_t> r = loop(reading, op);
    std::lock_guard lock(mu_);
    // The last call out after a Close releases the handle.
    if (--inflight_ == 0 && closed_ && s_ != INVALID_SOCKET) {
      closesocket(s_);
      s_ = INVALID_SOCKET;
    }
    return r;
  }

  // Attempts the operation and waits one slice only when it would block. Since each round starts
  // with closed_ and the deadline, a past deadline gives ErrNetTimeout even if data is ready.
  template <typename Op>
  Result<size_t> loop(bool reading, Op op) {
    for (;;) {
      model::Deadline deadline;
      {
        std::lock_guard lock(mu_);
        if (closed_) return model::ErrNetClosed;
        deadline = reading ? readDeadline_ : writeDeadline_;
      }
      if (deadline && Clock::now() >= *deadline) return model::ErrNetTimeout;
      const int n = op();
      if (n > 0) return static_cast<size_t>(n);
      if (n == 0) {
        // 0 bytes ends a stream, but on a datagram socket it is an empty datagram.
        if (reading && stream_) return bytesx::ErrEOF;
        return size_t{0};
      }
      // Fetched straight after the operation, before another Winsock call can replace it.
      const int e = WSAGetLastError();
      if (e != WSAEWOULDBLOCK) {
        std::string text = std::string(reading ? "read " : "write ") + network_ + " " +
                           remote_.String() + ": " + wsaText(e);
        // These codes also carry ErrNetUnreachable, so callers can recognise them without reading
        // the text.
        if (e == WSAENETUNREACH || e == WSAEHOSTUNREACH || e == WSAENETDOWN ||
            e == WSAEADDRNOTAVAIL) {
          return Error::Carrying(std::move(text), {model::ErrNetUnreachable});
        }
        return Error::NewError(std::move(text));
      }
      WSAPOLLFD p{s_, static_cast<SHORT>(reading ? POLLRDNORM : POLLWRNORM), 0};
      // The result is not needed: whether the socket became ready, failed or the slice ran out,
      // the next round's attempt tells.
      WSAPoll(&p, 1, kSliceMs);
    }
  }

  // Used by running operations without mu_; inflight_ above 0 keeps it from being closed or reset.
  SOCKET s_;
  const bool stream_;
  const std::string network_;
  const model::Addr local_;
  const model::Addr remote_;
  std::mutex mu_;
  bool closed_ = false;
  // Calls now inside io. Together with closed_ it decides who closes the socket: Close itself at
  // 0, otherwise the last call to leave.
  int inflight_ = 0;
  model::Deadline readDeadline_;
  model::Deadline writeDeadline_;
};

// Resolves the address on a separate thread, then tries the results in order with connectOne until
// one connects or the context ends. Numeric hosts take the same path as names.
class SystemDialer final : public model::Dialer {
 public:
  Result<std::shared_ptr<model::NetConn>> DialContext(const runtimex::Context& ctx,
                                                      std::string_view networkView,
                                                      std::string_view addressView) override {
    startWinsock();
    const std::string network(networkView);
    const std::string address(addressView);
    const std::string where = "dial " + network + " " + address;
    int socktype;
    if (network == "tcp" || network == "tcp4" || network == "tcp6") {
      socktype = SOCK_STREAM;
    } else if (network == "udp" || network == "udp4" || network == "udp6") {
      socktype = SOCK_DGRAM;
    } else {
      return Error::NewError("dial " + network + ": unknown network " + network);
    }
    // The last character restricts the family: "udp4" gives AF_INET, "tcp6" AF_INET6, plain "tcp"
    // either.
    const int family = network.back() == '4'   ? AF_INET
                       : network.back() == '6' ? AF_INET6
                                               : AF_UNSPEC;
    std::string host, port;
    if (!model::SplitHostPort(address, &host, &port)) {
      return Error::NewError(where + ": missing port in address");
    }
    if (Error err = ctx.Err()) return err.Wrap(where);

    // getaddrinfo cannot be cancelled: run it aside and stop waiting when the
    // context ends.
    struct Resolved {
      std::vector<sockaddr_storage> addrs;
      std::vector<int> lens;
      int err = 0;
    };
    // Owned by both sides, so a lookup that ends after the caller has left still has somewhere to
    // put its result.
    auto done = std::make_shared<runtimex::Chan<Resolved>>(1);
    // Copies everything it needs: the strings of this call may be gone before getaddrinfo returns.
    std::thread([=] {
      addrinfo hints{};
      hints.ai_family = family;
      hints.ai_socktype = socktype;
      addrinfo* list = nullptr;
      Resolved r;
      r.err = getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
      for (addrinfo* ai = r.err == 0 ? list : nullptr; ai != nullptr; ai = ai->ai_next) {
        sockaddr_storage ss{};
        memcpy(&ss, ai->ai_addr, ai->ai_addrlen);
        r.addrs.push_back(ss);
        r.lens.push_back(static_cast<int>(ai->ai_addrlen));
      }
      if (list != nullptr) freeaddrinfo(list);
      done->TrySend(std::move(r));
    }).detach();
    std::optional<Resolved> r;
    // Index 0 is the ended context, with r still empty. The thread is left to finish by itself.
    if (runtimex::Select({runtimex::SignalCase(ctx.Done()), done->RecvCase(&r)}) == 0) {
      return ctx.Err().Wrap(where);
    }
    // On Windows getaddrinfo returns Winsock error codes, so the ordinary error text function
    // fits.
    if (r->err != 0) return Error::NewError(where + ": lookup " + host + ": " + wsaText(r->err));

    // Stands only if the lookup gave no addresses; each failed attempt replaces it with its own
    // wrapped error.
    Error last = Error::NewError(where + ": no such host");
    for (size_t i = 0; i < r->addrs.size(); ++i) {
      Result<std::shared_ptr<model::NetConn>> c =
          connectOne(ctx, socktype, r->addrs[i], r->lens[i]);
      if (c.Ok()) return c;
      last = c.Err().Wrap(where);
      if (ctx.Err()) break;
    }
    return last;
  }

 private:
  // Makes one attempt at one address. Until SocketConn is built this function owns the socket and
  // must close it on every failure.
  static Result<std::shared_ptr<model::NetConn>> connectOne(const runtimex::Context& ctx,
                                                            int socktype,
                                                            const sockaddr_storage& ss, int len) {
    SOCKET s = socket(ss.ss_family, socktype, 0);
    if (s == INVALID_SOCKET) return Error::NewError("socket: " + wsaText(WSAGetLastError()));
    // Needed twice: connect returns at once so the context can be watched, and the finished
    // connection's recv and send report WSAEWOULDBLOCK instead of blocking.
    u_long nonBlocking = 1;
    ioctlsocket(s, FIONBIO, &nonBlocking);
    // The code is passed in, so it is read before closesocket can change the last error.
    auto fail = [&](const std::string& what, int e) -> Error {
      closesocket(s);
      return Error::NewError(what + ": " + wsaText(e));
    };
    if (connect(s, reinterpret_cast<const sockaddr*>(&ss), len) == SOCKET_ERROR) {
      // WSAEWOULDBLOCK is how Winsock says that the connect has started and is still going on.
      if (WSAGetLastError() != WSAEWOULDBLOCK) return fail("connect", WSAGetLastError());
      for (;;) {
        if (Error err = ctx.Err()) {
          closesocket(s);
          return err;
        }
        WSAPOLLFD p{s, POLLWRNORM, 0};
        // 0 means the slice ran out; the loop then checks the context and waits again.
        if (WSAPoll(&p, 1, kSliceMs) > 0) {
          // A failed connect shows up as an error or hang-up event. SO_ERROR gives the reason; if
          // it reads 0, the failure is reported as refused so that the error is not lost.
          if (p.revents & (POLLERR | POLLHUP)) {
            int soErr = 0;
            int soLen = sizeof soErr;
            getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soErr), &soLen);
            return fail("connect", soErr != 0 ? soErr : WSAECONNREFUSED);
          }
          break;
        }
      }
    }
    if (socktype == SOCK_STREAM) {
      // Small writes go out at once instead of waiting for earlier data to be acknowledged.
      BOOL one = TRUE;
      setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
    } else {
      // Room for a whole TCP window's burst while the reader is descheduled;
      // every dropped datagram costs a retransmission.
      int size = 4 << 20;
      setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&size), sizeof size);
      setsockopt(s, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&size), sizeof size);
    }
    sockaddr_storage local{};
    int localLen = sizeof local;
    // Only after connect has the system settled the local address and port.
    getsockname(s, reinterpret_cast<sockaddr*>(&local), &localLen);
    const std::string base = socktype == SOCK_STREAM ? "tcp" : "udp";
    return std::shared_ptr<model::NetConn>(std::make_shared<SocketConn>(
        s, socktype == SOCK_STREAM, base, model::Addr(base, addrText(local)),
        model::Addr(base, addrText(ss))));
  }
};

}  // namespace

std::unique_ptr<model::Dialer> NewSystemDialer() { return std::make_unique<SystemDialer>(); }

// Tries the addresses in order and returns the first socket that binds and listens, which the
// caller then owns; otherwise the last error.
Result<ListenSocket> listenNumeric(const std::string& address, const std::string& host,
                                   const std::string& port) {
  startWinsock();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // Both host and port must be numeric, so no name lookup can happen. AI_PASSIVE turns the null
  // host into the any-interface address.
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV | AI_NUMERICHOST;
  addrinfo* list = nullptr;
  if (int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &list);
      rc != 0) {
    return Error::NewError("lookup " + address + ": " + gai_strerror(rc));
  }
  // Frees the list on every way out, including the return from inside the loop.
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> guard(list, freeaddrinfo);
  std::string lastErr = "no address";
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    SOCKET s = socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
    if (s == INVALID_SOCKET) {
      lastErr = "socket: " + runtimex::SocketErrorText(WSAGetLastError());
      continue;
    }
    // Refuse to share the port with another process.
    BOOL excl = TRUE;
    setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&excl),
               sizeof excl);
    if (bind(s, ai->ai_addr, static_cast<int>(ai->ai_addrlen)) != 0) {
      // The text is made before closesocket, which could replace the last error.
      lastErr = "bind " + address + ": " + runtimex::SocketErrorText(WSAGetLastError());
      closesocket(s);
      continue;
    }
    if (listen(s, SOMAXCONN) != 0) {
      lastErr = "listen " + address + ": " + runtimex::SocketErrorText(WSAGetLastError());
      closesocket(s);
      continue;
    }
    // Gives the port actually bound, which matters when port 0 was asked for.
    sockaddr_storage bound{};
    int len = sizeof bound;
    getsockname(s, reinterpret_cast<sockaddr*>(&bound), &len);
    return ListenSocket{static_cast<std::intptr_t>(s), ai->ai_family == AF_INET6, addrText(bound)};
  }
  return Error::NewError(lastErr);
}

}  // namespace engine::networkio

#endif  // _WIN32
