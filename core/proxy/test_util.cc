/*
 * Gives tests a network confined to this machine, an in-memory stream and blocking wrappers around
 * asynchronous streams. LoopbackNet resolves a host, drops addresses that are not loopback and
 * passes the rest to dialEndpoints, which races a connect against a timer and reports one result.
 * BlockingStream posts each read or write to the loop and waits on a future, so a test must call
 * it from another thread than the loop's. When such a wait runs out, the stream is closed and
 * cannot be used further.
 */
#include "core/proxy/test_util.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <cctype>
#include <cstring>
#include <future>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include "core/engine/networkio/socket.h"
#include "core/proxy/socket_stream.h"
#include "core/proxy/tcp.h"

namespace core::proxy {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using engine::Error;
using engine::Result;

namespace {

// Resolves with the system and keeps only loopback addresses, so a test can
// never reach past this machine.
std::vector<std::string> loopbackAddresses(const std::string& host) {
  // An empty list stands for both a failed lookup and a host without loopback addresses; callers
  // do not tell them apart.
  std::vector<std::string> out;
  addrinfo hints{};
  // Without a socket type the system may list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0) return out;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      auto* in = reinterpret_cast<sockaddr_in*>(ai->ai_addr);
      const auto* b = reinterpret_cast<const uint8_t*>(&in->sin_addr);
      if (b[0] == 127)
        out.push_back(std::to_string(b[0]) + "." + std::to_string(b[1]) + "." +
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

void LoopbackNet::AsyncDial(Executor ex, std::string_view network, std::string_view address,
                            engine::runtimex::Clock::duration timeout, DialHandler done) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Recorded before the checks below, so refused addresses are listed too.
    dialed_.emplace_back(address);
  }
  // Worded as the other dialers word theirs.
  const std::string what = "dial " + std::string(network) + " " + std::string(address);
  // Failures are posted, so done does not run inside AsyncDial. It is moved away here, so fail can
  // be used once at most.
  auto fail = [&](std::string cause) {
    asio::post(ex, [done = std::move(done), text = what + ": " + cause] {
      done(Error::NewError(text), nullptr);
    });
  };
  if (network != "tcp") return fail("unsupported network");
  std::string host, port;
  if (!engine::model::SplitHostPort(address, &host, &port)) return fail("bad address");
  auto addrs = loopbackAddresses(host);
  if (addrs.empty()) return fail("not a loopback destination");
  std::vector<tcp::endpoint> endpoints;
  for (const auto& a : addrs) {
    error_code ec;
    auto ip = asio::ip::make_address(a, ec);
    if (!ec) endpoints.emplace_back(ip, static_cast<uint16_t>(std::stoi(port)));
  }
  dialEndpoints(std::move(ex), std::move(endpoints), timeout, what, std::move(done));
}

void dialEndpoints(TunnelNet::Executor ex, std::vector<tcp::endpoint> endpoints,
                   engine::runtimex::Clock::duration timeout, std::string what,
                   TunnelNet::DialHandler done, ByteCounters* counters) {
  // Shared by the timer and connect handlers, which keeps the socket and timer alive until both
  // have run. Whichever comes first sets finished, so done is called once.
  struct Op {
    Op(TunnelNet::Executor ex, TunnelNet::DialHandler d, std::string w)
        : socket(ex), timer(ex), done(std::move(d)), what(std::move(w)) {}
    tcp::socket socket;
    asio::steady_timer timer;
    TunnelNet::DialHandler done;
    std::string what;
    bool finished = false;
  };
  auto op = std::make_shared<Op>(ex, std::move(done), std::move(what));
  asio::post(ex, [op, endpoints = std::move(endpoints), timeout, counters] {
    op->timer.expires_after(timeout);
    op->timer.async_wait([op](error_code ec) {
      // A cancelled wait arrives with an error, but one that had already expired when the connect
      // finished does not, so finished is checked as well.
      if (ec || op->finished) return;
      op->finished = true;
      error_code ignored;
      // This ends the pending connect with an error; its handler then finds finished set and
      // returns.
      op->socket.close(ignored);
      op->done(engine::runtimex::ErrDeadlineExceeded.Wrap(op->what), nullptr);
    });
    asio::async_connect(op->socket, endpoints, [op, counters](error_code ec, const tcp::endpoint&) {
      if (op->finished) return;
      op->finished = true;
      // Otherwise the wait would keep op alive until the timeout.
      op->timer.cancel();
      if (ec) {
        // Asio's "Connection refused" as the system dialer words it.
        op->done(
            Error::NewError(op->what + ": " + engine::networkio::lowerFirstLetter(ec.message())),
            nullptr);
        return;
      }
      // Failing to set the option does not fail the dial; ec is not looked at again.
      op->socket.set_option(tcp::no_delay(true), ec);
      op->done({}, std::make_unique<SocketStream>(std::move(op->socket),
                                                  counters ? &counters->in : nullptr,
                                                  counters ? &counters->out : nullptr));
    });
  });
}

Result<std::vector<std::string>> LoopbackNet::LookupHost(const engine::runtimex::Context&,
                                                         std::string_view host) {
  auto addrs = loopbackAddresses(std::string(host));
  if (addrs.empty()) return Error::NewError("no such host");
  return addrs;
}

std::vector<std::string> LoopbackNet::Dialed() {
  std::lock_guard<std::mutex> lock(mu_);
  return dialed_;
}

void MemStream::closeStream() {
  isClosed_ = true;
  // The flag is shared with the test, which can still read it after the stream is gone.
  if (closed_) *closed_ = true;
}

void MemStream::readSome(asio::mutable_buffer buf, Handler done) {
  error_code ec;
  size_t n = 0;
  if (isClosed_) {
    ec = asio::error::operation_aborted;
  } else if (pos_ == input_.size()) {
    ec = asio::error::eof;
  } else {
    // With the input hello and a 3-byte buffer, reads give 3 bytes, then 2, then eof.
    n = std::min(buf.size(), input_.size() - pos_);
    std::memcpy(buf.data(), input_.data() + pos_, n);
    pos_ += n;
  }
  // Posted even though the result is known, so the handler does not run inside the caller's read.
  asio::post(ex_, [done = std::move(done), ec, n] { done(ec, n); });
}

void MemStream::writeSome(std::span<const asio::const_buffer> bufs, Handler done) {
  error_code ec;
  size_t n = 0;
  if (isClosed_) {
    ec = asio::error::operation_aborted;
  } else {
    for (const auto& b : bufs) {
      out_.append(static_cast<const char*>(b.data()), b.size());
      n += b.size();
    }
  }
  asio::post(ex_, [done = std::move(done), ec, n] { done(ec, n); });
}

BlockingStream::~BlockingStream() {
  loop_.Run([this] { s_.reset(); });
}

Result<size_t> BlockingStream::Read(uint8_t* buf, size_t len, std::chrono::milliseconds timeout) {
  auto result = std::make_shared<std::promise<std::pair<error_code, size_t>>>();
  auto f = result->get_future();
  asio::post(loop_.Context(), [this, buf, len, result] {
    s_->async_read_some(asio::buffer(buf, len), [result](error_code ec, size_t n) {
      result->set_value({ec, n});
    });
  });
  if (f.wait_for(timeout) != std::future_status::ready) {
    // Closing makes the pending read complete. The second wait is needed because the read may
    // write into buf, which belongs to the caller, until it has ended.
    Close();
    f.wait();
    return Error::NewError("read: timed out");
  }
  auto [ec, n] = f.get();
  if (ec == asio::error::eof) return size_t{0};
  if (ec) return Error::NewError("read: " + ec.message());
  return n;
}

Error BlockingStream::Write(const uint8_t* buf, size_t len, std::chrono::milliseconds timeout) {
  auto result = std::make_shared<std::promise<error_code>>();
  auto f = result->get_future();
  asio::post(loop_.Context(), [this, buf, len, result] {
    asio::async_write(*s_, asio::buffer(buf, len),
                      [result](error_code ec, size_t) { result->set_value(ec); });
  });
  if (f.wait_for(timeout) != std::future_status::ready) {
    // The pending write still reads from buf, so it must end before the caller gets buf back.
    Close();
    f.wait();
    return Error::NewError("write: timed out");
  }
  error_code ec = f.get();
  if (ec) return Error::NewError("write: " + ec.message());
  return {};
}

void BlockingStream::Close() {
  loop_.Run([this] { s_->Close(); });
}

Result<std::unique_ptr<BlockingStream>> dialBlocking(TunnelNet& net, LoopThread& loop,
                                                     const std::string& address,
                                                     std::chrono::milliseconds timeout) {
  std::promise<std::pair<Error, std::unique_ptr<Stream>>> result;
  auto f = result.get_future();
  net.AsyncDial(loop.Executor(), "tcp", address, timeout,
                [&result](Error err, std::unique_ptr<Stream> s) {
                  result.set_value({std::move(err), std::move(s)});
                });
  // This wait has no limit of its own; the timeout goes to AsyncDial, which has to call the
  // handler in the end.
  auto [err, s] = f.get();
  if (err) return err;
  return std::make_unique<BlockingStream>(loop, std::move(s));
}

}  // namespace core::proxy
