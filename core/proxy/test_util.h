// Test helpers for the proxy and the stack: a loopback stand-in for the
// tunnel's network, an in-memory stream, and blocking calls on streams for
// tests that read like scripts.
#pragma once

#include <utility>  // before Asio, which uses std::exchange

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/loop_thread.h"
#include "core/tunnel_net.h"

namespace core::proxy {

// Dials with the system's sockets, but only to loopback addresses, and
// records every address asked for (as the tunnel would see it).
class LoopbackNet : public TunnelNet {
 public:
  void AsyncDial(Executor ex, std::string_view network, std::string_view address,
                 engine::runtimex::Clock::duration timeout, DialHandler done) override;
  engine::Result<std::vector<std::string>> LookupHost(const engine::runtimex::Context& ctx,
                                                      std::string_view host) override;
  std::vector<std::string> Dialed();

 private:
  std::mutex mu_;
  std::vector<std::string> dialed_;
};

// Connects to the first of `endpoints` that answers within `timeout`, with
// the system's sockets. Errors read "<what>: <cause>" as the other dialers'
// do; a time-out is the deadline error. Bytes are counted in `counters`.
void dialEndpoints(TunnelNet::Executor ex, std::vector<boost::asio::ip::tcp::endpoint> endpoints,
                   engine::runtimex::Clock::duration timeout, std::string what,
                   TunnelNet::DialHandler done, ByteCounters* counters = nullptr);

// Makes `net` the tunnel's current handle for the scope.
class TunnelScope {
 public:
  TunnelScope(CurrentTunnel& tunnel, std::shared_ptr<TunnelNet> net)
      : tunnel_(tunnel), old_(tunnel.Load()) {
    tunnel_.Store(std::move(net));
  }
  ~TunnelScope() { tunnel_.Store(old_); }

 private:
  CurrentTunnel& tunnel_;
  std::shared_ptr<TunnelNet> old_;
};

// A stream whose peer has sent `input` and then its end; everything written
// to it is kept. Closing it is seen through `closed`.
class MemStream : public Stream {
 public:
  MemStream(executor_type ex, std::string input, std::shared_ptr<bool> closed = nullptr)
      : ex_(std::move(ex)), input_(std::move(input)), closed_(std::move(closed)) {}
  executor_type get_executor() override { return ex_; }
  engine::model::Addr LocalAddr() const override { return {"mem", "local:0"}; }
  engine::model::Addr RemoteAddr() const override { return {"mem", "remote:0"}; }
  const std::string& Written() const { return out_; }

 protected:
  void readSome(boost::asio::mutable_buffer buf, Handler done) override;
  void writeSome(std::span<const boost::asio::const_buffer> bufs, Handler done) override;
  void closeStream() override;
  // Its operations complete at once: nothing is ever pending.
  void cancelRead() override {}
  void cancelWrite() override {}

 private:
  executor_type ex_;
  std::string input_;
  size_t pos_ = 0;
  std::string out_;
  bool isClosed_ = false;
  std::shared_ptr<bool> closed_;
};

// A stream used from a test's own thread: every call runs on the loop and
// waits for its completion (reads and writes at most `timeout`).
class BlockingStream {
 public:
  BlockingStream(LoopThread& loop, std::unique_ptr<Stream> s) : loop_(loop), s_(std::move(s)) {}
  ~BlockingStream();
  // 0 at the end of the stream.
  engine::Result<size_t> Read(uint8_t* buf, size_t len,
                              std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // All of `buf`.
  engine::Error Write(const uint8_t* buf, size_t len,
                      std::chrono::milliseconds timeout = std::chrono::seconds(30));
  void Close();

 private:
  LoopThread& loop_;
  std::unique_ptr<Stream> s_;
};

// Dials through `net` from a test's thread.
engine::Result<std::unique_ptr<BlockingStream>> dialBlocking(
    TunnelNet& net, LoopThread& loop, const std::string& address,
    std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace core::proxy
