// Test helpers for the proxy: a loopback stand-in for the tunnel's network
// and an in-memory client connection.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "core/tunnel_net.h"

namespace core::proxy {

// Dials with the system's sockets, but only to loopback addresses, and
// records every address asked for (as the tunnel would see it).
class LoopbackNet : public TunnelNet {
 public:
  engine::Result<std::unique_ptr<Conn>> DialContext(const engine::runtimex::Context& ctx,
                                                    std::string_view network,
                                                    std::string_view address) override;
  engine::Result<std::vector<std::string>> LookupHost(const engine::runtimex::Context& ctx,
                                                      std::string_view host) override;
  std::vector<std::string> Dialed();

 private:
  std::mutex mu_;
  std::vector<std::string> dialed_;
};

// Puts `net` into activeNet for the scope.
class ActiveNetScope {
 public:
  explicit ActiveNetScope(TunnelNet* net) : old_(activeNet().exchange(net)) {}
  ~ActiveNetScope() { activeNet().store(old_); }

 private:
  TunnelNet* old_;
};

// A client that has sent `input` (in one piece or in `chunk`-sized reads)
// and then EOF; everything written to it is kept.
class MemConn : public Conn {
 public:
  explicit MemConn(std::string input, size_t chunk = 0) : input_(std::move(input)), chunk_(chunk) {}
  engine::Result<size_t> Read(uint8_t* buf, size_t len) override;
  engine::Result<size_t> Write(const uint8_t* buf, size_t len) override;
  void SetDeadline(std::optional<engine::runtimex::Clock::time_point>) override {}
  void Close() override;
  std::string Written();

 private:
  std::mutex mu_;
  std::string input_;
  size_t pos_ = 0;
  size_t chunk_;
  std::string out_;
  bool closed_ = false;
};

}  // namespace core::proxy
