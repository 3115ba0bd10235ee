// A TCP socket of the system as a Stream: the proxy's connections from
// local programs, the loopback stand-in for the tunnel in tests, and the
// direct connections of the psiphon stand-in.
#pragma once

#include <utility>  // before Asio, which uses std::exchange

#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <cstdint>

#include "core/stream.h"

namespace core::proxy {

class SocketStream final : public Stream {
 public:
  // What passes is added to `in` and `out` when they are given.
  explicit SocketStream(boost::asio::ip::tcp::socket s, std::atomic<uint64_t>* in = nullptr,
                        std::atomic<uint64_t>* out = nullptr);
  ~SocketStream() override;

  executor_type get_executor() override { return s_.get_executor(); }
  engine::model::Addr LocalAddr() const override { return local_; }
  engine::model::Addr RemoteAddr() const override { return remote_; }

 protected:
  void readSome(boost::asio::mutable_buffer buf, Handler done) override;
  void writeSome(std::span<const boost::asio::const_buffer> bufs, Handler done) override;
  void closeStream() override;
  // Asio cancels a socket's operations in both directions at once; the
  // other one's caller sees operation_aborted.
  void cancelRead() override;
  void cancelWrite() override { cancelRead(); }

 private:
  boost::asio::ip::tcp::socket s_;
  std::atomic<uint64_t>* in_;
  std::atomic<uint64_t>* out_;
  engine::model::Addr local_, remote_;
};

}  // namespace core::proxy
