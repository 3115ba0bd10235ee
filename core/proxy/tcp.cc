/*
 * Wraps a listening system socket in an Asio acceptor and passes requests from other threads to
 * the thread that runs the loop. Close posts its work and returns at once, while the calls that
 * touch only the transport go through runOnLoop and wait. Use must come first, and before the loop
 * runs, since it writes its fields directly.
 */
#include "core/proxy/tcp.h"

#include <boost/asio/post.hpp>

#include <chrono>
#include <future>

#include "core/engine/networkio/sysdialer.h"

namespace core::proxy {

using engine::Error;
using engine::Result;

Result<std::unique_ptr<Listener>> listenTcp(std::string_view address) {
  auto sock = engine::networkio::ListenTcp(address);
  if (!sock.Ok()) return sock.Err();
  return std::make_unique<Listener>(
      static_cast<boost::asio::ip::tcp::acceptor::native_handle_type>(sock->handle), sock->v6,
      std::move(sock->address));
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
    for (Stream* c : clients_) c->Close();
    if (transport_) transport_->CloseIdle();
  });
}

namespace {

// Runs `fn` on the loop; waits for it unless the loop does not run.
void runOnLoop(boost::asio::io_context& io, std::function<void()> fn) {
  // Shared, because the wait below gives up after five seconds and the queued function may still
  // run after this frame is gone.
  auto done = std::make_shared<std::promise<void>>();
  boost::asio::post(io, [fn = std::move(fn), done] {
    fn();
    done->set_value();
  });
  done->get_future().wait_for(std::chrono::seconds(5));
}

}  // namespace

void Listener::Use(TunnelNet& tunnel, std::shared_ptr<Transport> transport) {
  tunnel_ = &tunnel;
  transport_ = std::move(transport);
}

void Listener::SetTransportOptions(TransportOptions opts) {
  runOnLoop(io_, [this, opts = std::move(opts)]() mutable {
    // Closing comes first, as the old transport can no longer be reached through transport_ once
    // it is replaced.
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
