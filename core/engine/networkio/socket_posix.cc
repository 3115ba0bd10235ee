// POSIX sockets. A Windows build provides the same functions over winsock
// in its own file.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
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

namespace engine::networkio {

using Clock = runtimex::Clock;

namespace {

std::string errnoText(int e) {
  char buf[256];
  // The return value matters, not buf: this strerror_r may hand back a pointer to a fixed string
  // and leave buf untouched.
  return lowerFirstLetter(strerror_r(e, buf, sizeof buf));
}

// Builds texts such as "read tcp <remote>: connection reset by peer". Codes that mean no route or
// no usable local address also carry ErrNetUnreachable, so a caller need not match on the wording.
Error opError(const std::string& op, const std::string& network, const model::Addr& remote, int e) {
  std::string text = op + " " + network + " " + remote.String() + ": " + errnoText(e);
  if (e == ENETUNREACH || e == EHOSTUNREACH || e == ENETDOWN || e == EADDRNOTAVAIL) {
    return Error::Carrying(std::move(text), {model::ErrNetUnreachable});
  }
  return Error::NewError(std::move(text));
}

// Bytes asked for as a UDP socket's receive and send buffers.
constexpr int kDatagramSocketBuffer = 4 << 20;

// Milliseconds for poll: -1 with no deadline, 0 when it passed.
int pollTimeout(const model::Deadline& d) {
  // Rounding up matters: with 0.3 ms left this gives 1, where rounding down would give 0 and make
  // the caller spin until the deadline. The one-hour cap keeps the value inside an int; a longer
  // wait simply polls again.
  if (!d) {
    return -1;
  }
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*d - Clock::now()).count();
  if (left <= 0) {
    return 0;
  }
  return static_cast<int>(std::min<long long>(left, 1000 * 60 * 60));
}

// A connected socket whose calls can be interrupted. Read, ReadBatch and Write pass a single
// system call to io, which counts it in inflight_ and lets ioLoop retry it until it yields a
// result, fails, times out or the connection is closed. mu_ guards closed_, inflight_ and the
// deadlines, and is not held during the system call or the poll. Two eventfds wake a poll when
// Close or a deadline change needs attention.
class SocketConn final : public model::NetConn {
 public:
  SocketConn(int fd, bool stream, std::string network, model::Addr local, model::Addr remote)
      : fd_(fd),
        stream_(stream),
        network_(std::move(network)),
        local_(std::move(local)),
        remote_(std::move(remote)),
        wakeRead_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
        wakeWrite_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

  // Takes no lock, so no call may still be running. After a finished Close the descriptors are -1
  // and nothing is closed twice.
  ~SocketConn() override { releaseFds(); }

  // eventfd gives -1 on failure. connectOne checks this before handing the connection out, as
  // polling a negative descriptor would ignore wake-ups.
  bool Valid() const { return wakeRead_ >= 0 && wakeWrite_ >= 0; }

  Result<size_t> Read(std::span<uint8_t> buf) override {
    return io(/*reading=*/true, [&] { return recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT); });
  }

#ifdef __linux__
  Result<size_t> ReadBatch(std::span<const std::span<uint8_t>> bufs,
                           std::span<size_t> sizes) override {
    // Message boundaries exist only on datagram sockets, so a stream uses the base class's
    // version.
    if (stream_) return model::NetConn::ReadBatch(bufs, sizes);
    constexpr size_t kMost = 64;
    // One call takes at most 64 datagrams: 100 buffers with 80 size slots give 64, 10 buffers give
    // 10. The cap keeps both arrays on the stack.
    const size_t want = std::min({bufs.size(), sizes.size(), kMost});
    std::array<iovec, kMost> iov;
    // Zeroed so that the name and control fields are null; only the buffer fields are filled in
    // below.
    std::array<mmsghdr, kMost> msgs{};
    for (size_t i = 0; i < want; i++) {
      iov[i] = {bufs[i].data(), bufs[i].size()};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    // Here io's positive result is a number of messages, not bytes. An empty datagram still counts
    // as one, with size 0.
    Result<size_t> n = io(/*reading=*/true, [&] {
      return recvmmsg(fd_, msgs.data(), static_cast<unsigned>(want), MSG_DONTWAIT, nullptr);
    });
    if (!n.Ok()) return n;
    // Only the first *n entries of sizes are written; the rest keep their old values.
    for (size_t i = 0; i < *n; i++) sizes[i] = msgs[i].msg_len;
    return n;
  }
#endif

  Result<size_t> Write(std::span<const uint8_t> data) override {
    size_t sent = 0;
    // A datagram goes out whole or not at all; a stream may take several sends.
    do {
      // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE that
      // could end the process. Each round goes through io again, so a Close or deadline between
      // two sends is noticed.
      Result<size_t> n = io(/*reading=*/false, [&] {
        return send(fd_, data.data() + sent, data.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
      });
      // The error replaces the count: bytes that earlier rounds of a stream write already sent are
      // not reported.
      if (!n.Ok()) {
        return n.Err();
      }
      sent += *n;
    } while (stream_ && sent < data.size());
    return sent;
  }

  Error Close() override {
    std::lock_guard lock(mu_);
    if (closed_) {
      return model::ErrNetClosed;
    }
    // Set before the wake-ups below, so a call leaving poll finds it at the top of ioLoop and
    // returns ErrNetClosed.
    closed_ = true;
    if (inflight_ == 0) {
      closeFdsLocked();
    } else {
      // The last operation in progress closes the descriptors, so a number
      // never gets reused under a blocked call.
      ::shutdown(fd_, SHUT_RDWR);
      poke(wakeRead_);
      poke(wakeWrite_);
    }
    return {};
  }

  model::Addr LocalAddr() const override { return local_; }
  model::Addr RemoteAddr() const override { return remote_; }

  Error SetReadDeadline(model::Deadline t) override {
    return setDeadline(readDeadline_, wakeRead_, t);
  }
  Error SetWriteDeadline(model::Deadline t) override {
    return setDeadline(writeDeadline_, wakeWrite_, t);
  }

 private:
  Error setDeadline(model::Deadline& slot, int wake, model::Deadline t) {
    std::lock_guard lock(mu_);
    if (closed_) {
      return model::ErrNetClosed;
    }
    // An unset deadline means wait without limit; one already past makes the blocked call time out
    // as soon as it wakes.
    slot = t;
    poke(wake);  // a blocked call re-reads its deadline
    return {};
  }

  // An eventfd takes exactly 8 bytes and adds them to its counter. The result can be ignored: the
  // write would only be refused when the counter is nearly full, and then the descriptor is
  // readable anyway. A poke with no call waiting stays pending and costs the next poll one extra
  // turn.
  static void poke(int fd) {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t r = ::write(fd, &one, sizeof one);
  }

  // Brackets an operation with the inflight_ count that Close relies on. The wake descriptor is
  // copied under the lock, and the loop runs without it so that Close and setDeadline can get in
  // while the call blocks.
  template <typename Op>
  Result<size_t> io(bool reading, Op op) {
    int wake;
    {
      std::lock_guard lock(mu_);
      if (closed_) {
        return model::ErrNetClosed;
      }
      ++inflight_;  // from here on the descriptors stay open
      wake = reading ? wakeRead_ : wakeWrite_;
    }
    Result<size_t> r = ioLoop(reading, wake, op);
    std::lock_guard lock(mu_);
    // Close found calls in progress and left the descriptors open; whichever call brings the count
    // to 0 closes them.
    if (--inflight_ == 0 && closed_) {
      closeFdsLocked();
    }
    return r;
  }

  // Tries the operation first and polls only when it would block. Every retry goes back to the
  // top, so closed_ and the deadline are read afresh each time.
  template <typename Op>
  Result<size_t> ioLoop(bool reading, int wake, Op op) {
    for (;;) {
      model::Deadline deadline;
      {
        std::lock_guard lock(mu_);
        if (closed_) {
          return model::ErrNetClosed;
        }
        deadline = reading ? readDeadline_ : writeDeadline_;
      }
      // Checked before the attempt, so a past deadline fails the call even when data is waiting.
      if (deadline && Clock::now() >= *deadline) {
        return model::ErrNetTimeout;
      }
      const ssize_t n = op();
      if (n > 0) {
        return static_cast<size_t>(n);
      }
      if (n == 0) {
        // On a stream 0 bytes means the peer finished sending. A read into an empty buffer can
        // also give 0 and is reported the same way.
        if (reading && stream_) {
          return bytesx::ErrEOF;
        }
        return size_t{0};  // an empty datagram, or a zero-length write
      }
      const int e = errno;
      if (e == EINTR) {
        continue;
      }
      // The two names may be different values on some POSIX systems, so both are tested.
      if (e != EAGAIN && e != EWOULDBLOCK) {
        return opError(reading ? "read" : "write", network_, remote_, e);
      }
      pollfd fds[2] = {{fd_, static_cast<short>(reading ? POLLIN : POLLOUT), 0}, {wake, POLLIN, 0}};
      // A timeout returns 0 and needs no branch here: the deadline check at the top reports it.
      // After an error or hang-up event the next attempt fetches the actual error.
      if (::poll(fds, 2, pollTimeout(deadline)) < 0 && errno != EINTR) {
        return opError("poll", network_, remote_, errno);
      }
      // Without draining, the eventfd would stay readable and each later poll would return at
      // once. One read resets the counter to 0, however many pokes it holds.
      if (fds[1].revents & POLLIN) {
        uint64_t drained;
        [[maybe_unused]] ssize_t r = ::read(wake, &drained, sizeof drained);
      }
    }
  }

  void closeFdsLocked() { releaseFds(); }

  // Marks each descriptor -1 after closing it, so a second call does nothing. Apart from the
  // destructor, callers hold mu_ and have inflight_ at 0.
  void releaseFds() {
    for (int* fd : {&fd_, &wakeRead_, &wakeWrite_}) {
      if (*fd >= 0) {
        ::close(*fd);
        *fd = -1;
      }
    }
  }

  // Operations use this without mu_; that works because it is not closed or changed while
  // inflight_ is above 0.
  int fd_;
  const bool stream_;
  const std::string network_;
  const model::Addr local_;
  const model::Addr remote_;
  // Separate for each direction, so a new read deadline does not disturb a blocked writer.
  int wakeRead_;
  int wakeWrite_;

  std::mutex mu_;
  bool closed_ = false;
  // Calls between entering and leaving io; while above 0 the descriptors must stay open.
  int inflight_ = 0;
  model::Deadline readDeadline_;
  model::Deadline writeDeadline_;
};

// Parallel lists: lens[i] is the true length of addrs[i], which is shorter than the storage type
// and is what connect and bind need. With a nonzero gaiError both lists are empty.
struct Resolved {
  std::vector<sockaddr_storage> addrs;
  std::vector<socklen_t> lens;
  int gaiError = 0;
};

// `passive`: an empty host means every interface (else the loopback).
Resolved resolve(const std::string& host, const std::string& port, int family, int socktype,
                 bool numericOnly, bool passive = false) {
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = socktype;
  // The port must be digits: "443" is accepted, "https" is not. With AI_NUMERICHOST a host name
  // fails at once with EAI_NONAME instead of starting a lookup.
  hints.ai_flags = AI_NUMERICSERV | (numericOnly ? AI_NUMERICHOST : 0) | (passive ? AI_PASSIVE : 0);
  addrinfo* list = nullptr;
  Resolved out;
  out.gaiError = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &list);
  if (out.gaiError != 0) {
    return out;
  }
  // Copies the entries in the resolver's order, which is the order they are tried in, so the list
  // can be freed here.
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    sockaddr_storage ss{};
    std::memcpy(&ss, ai->ai_addr, ai->ai_addrlen);
    out.addrs.push_back(ss);
    out.lens.push_back(ai->ai_addrlen);
  }
  freeaddrinfo(list);
  return out;
}

// Turns a network name and "host:port" into a connected SocketConn. The address is split and
// resolved, then connectOne tries each result in turn until one connects or the context ends. The
// helpers' errors name only the failing step; DialContext adds the "dial <network> <address>"
// part.
class SystemDialer final : public model::Dialer {
 public:
  Result<std::shared_ptr<model::NetConn>> DialContext(const runtimex::Context& ctx,
                                                      std::string_view networkView,
                                                      std::string_view addressView) override {
    const std::string network(networkView);
    const std::string address(addressView);
    const std::string prefix = "dial " + network + " " + address + ": ";
    int family = AF_UNSPEC;
    int socktype = 0;
    if (network == "tcp" || network == "tcp4" || network == "tcp6") {
      socktype = SOCK_STREAM;
    } else if (network == "udp" || network == "udp4" || network == "udp6") {
      socktype = SOCK_DGRAM;
    } else {
      return Error::NewError("dial " + network + ": unknown network " + network);
    }
    // The last character picks the family: "tcp4" gives AF_INET, "udp6" AF_INET6, and "tcp" ends
    // in 'p' and keeps both.
    if (network.back() == '4') family = AF_INET;
    if (network.back() == '6') family = AF_INET6;

    std::string host, port;
    if (!model::SplitHostPort(address, &host, &port)) {
      return Error::NewError(prefix + "missing port in address");
    }
    if (Error err = ctx.Err()) {
      return err.Wrap("dial " + network + " " + address);
    }

    // A numeric host is settled here without a thread. EAI_NONAME says the text is not a numeric
    // address, and only then is a real lookup started.
    Resolved r = resolve(host, port, family, socktype, /*numericOnly=*/true);
    if (r.gaiError == EAI_NONAME) {
      Result<Resolved> named = resolveWatching(ctx, host, port, family, socktype);
      if (!named.Ok()) {
        return named.Err().Wrap("dial " + network + " " + address);
      }
      r = std::move(*named);
    }
    if (r.gaiError != 0) {
      return Error::NewError(prefix + "lookup " + host + ": " + gai_strerror(r.gaiError));
    }
    if (r.addrs.empty()) {
      return Error::NewError(prefix + "no such host");
    }

    // The list is not empty here, so when the loop ends without a connection this holds the last
    // attempt's error.
    Error last;
    for (size_t i = 0; i < r.addrs.size(); ++i) {
      Result<std::shared_ptr<model::NetConn>> c =
          connectOne(ctx, network, socktype, r.addrs[i], r.lens[i]);
      if (c.Ok()) {
        return c;
      }
      last = c.Err();
      // An ended context would fail the remaining addresses too.
      if (ctx.Err()) {
        break;
      }
    }
    return last.Wrap("dial " + network + " " + address);
  }

 private:
  // getaddrinfo cannot be cancelled: run it aside and stop waiting when the
  // context ends.
  static Result<Resolved> resolveWatching(const runtimex::Context& ctx, const std::string& host,
                                          const std::string& port, int family, int socktype) {
    // Shared with the thread, which may outlive this call: the channel stays alive until the late
    // result has been delivered and dropped.
    auto done = std::make_shared<runtimex::Chan<Resolved>>(1);
    // Captured by value on purpose: host and port belong to a caller that may have returned by the
    // time the lookup ends.
    std::thread([=] { done->TrySend(resolve(host, port, family, socktype, false)); }).detach();
    std::optional<Resolved> out;
    // Index 0 is the context's case, and then out was not filled.
    if (runtimex::Select({runtimex::SignalCase(ctx.Done()), done->RecvCase(&out)}) == 0) {
      return ctx.Err();
    }
    return std::move(*out);
  }

  static Result<std::shared_ptr<model::NetConn>> connectOne(const runtimex::Context& ctx,
                                                            const std::string& network,
                                                            int socktype,
                                                            const sockaddr_storage& ss,
                                                            socklen_t len) {
    const std::string remoteText = addrText(ss);
    // Non-blocking so that connect returns at once and can be polled. From here each failing path
    // closes fd, until SocketConn takes it over.
    int fd = ::socket(ss.ss_family, socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      return Error::NewError("socket: " + errnoText(errno));
    }
    // The error number comes in as an argument, so it is read before close can overwrite errno.
    auto fail = [&](const std::string& what, int e) -> Error {
      ::close(fd);
      return Error::NewError(what + ": " + errnoText(e));
    };
    // For UDP this only records the peer and finishes at once; it lets plain send and recv work
    // later without an address.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&ss), len) < 0) {
      if (errno != EINPROGRESS) {
        return fail("connect", errno);
      }
      // Wait for the connect in short slices so a cancelled context is seen.
      for (;;) {
        if (Error err = ctx.Err()) {
          ::close(fd);
          return err;
        }
        pollfd p{fd, POLLOUT, 0};
        const int n = ::poll(&p, 1, 20);
        if (n < 0 && errno != EINTR) {
          return fail("poll", errno);
        }
        // Any event ends the wait, a failed connect included. A slice that ran out (0) or a signal
        // goes round again.
        if (n > 0) {
          break;
        }
      }
      // Being writable does not prove success. SO_ERROR holds the outcome: 0 when connected,
      // otherwise the reason, such as ECONNREFUSED.
      int soErr = 0;
      socklen_t soLen = sizeof soErr;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &soLen) < 0) {
        return fail("getsockopt", errno);
      }
      if (soErr != 0) {
        return fail("connect", soErr);
      }
    }
    if (socktype == SOCK_STREAM) {
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    } else {
      // A download arrives in bursts of a whole TCP window; the default
      // buffer of about 200 KiB drops part of a burst whenever the reader is
      // descheduled for a moment, and every drop costs a retransmission.
      // The system caps the size at its own maximum.
      int size = kDatagramSocketBuffer;
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
      ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    }
    // Asked for after connect, since that is when the system has chosen the local address and
    // port.
    sockaddr_storage local{};
    socklen_t localLen = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLen);
    // Addresses report the plain network name, as "tcp" or "udp".
    const std::string base = socktype == SOCK_STREAM ? "tcp" : "udp";
    // conn owns fd from here on. Using fail after this would close the descriptor twice.
    auto conn = std::make_shared<SocketConn>(fd, socktype == SOCK_STREAM, base,
                                             model::Addr(base, addrText(local)),
                                             model::Addr(base, remoteText));
    if (!conn->Valid()) {
      return Error::NewError("eventfd: " + errnoText(errno));
    }
    (void)network;
    return std::shared_ptr<model::NetConn>(std::move(conn));
  }
};

}  // namespace

std::unique_ptr<model::Dialer> NewSystemDialer() { return std::make_unique<SystemDialer>(); }

// Takes the first resolved address that can be both bound and listened on; the handle then belongs
// to the caller. If none works, the error of the last one tried is returned.
Result<ListenSocket> listenNumeric(const std::string& address, const std::string& host,
                                   const std::string& port) {
  Resolved r = resolve(host, port, AF_UNSPEC, SOCK_STREAM, /*numericOnly=*/true, /*passive=*/true);
  if (r.gaiError != 0) {
    return Error::NewError("lookup " + address + ": " + gai_strerror(r.gaiError));
  }
  std::string lastErr = "no address";
  for (size_t i = 0; i < r.addrs.size(); ++i) {
    const sockaddr_storage& ss = r.addrs[i];
    int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      lastErr = std::string("socket: ") + std::strerror(errno);
      continue;
    }
    // Lets a restarted program bind its port again while old connections linger in TIME_WAIT.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&ss), r.lens[i]) != 0) {
      // The text must be built before close, which may change errno.
      lastErr = "bind " + address + ": " + std::strerror(errno);
      ::close(fd);
      continue;
    }
    if (::listen(fd, SOMAXCONN) != 0) {
      lastErr = "listen " + address + ": " + std::strerror(errno);
      ::close(fd);
      continue;
    }
    // Read back from the socket so that port 0 is reported as the port the system picked.
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
    return ListenSocket{fd, ss.ss_family == AF_INET6, addrText(bound)};
  }
  return Error::NewError(lastErr);
}

}  // namespace engine::networkio
