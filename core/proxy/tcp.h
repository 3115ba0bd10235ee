// The local proxy's listener: a TCP socket of the system (opened by
// networkio's socket layer), served by one Asio event loop (serveProxy in
// proxy.h) that also runs every client and relay of the proxy.
#pragma once

#include <utility>  // before Asio, which uses std::exchange

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/runtimex/error.h"
#include "core/proxy/http_transport.h"

namespace core::proxy {

class Listener {
 public:
  Listener(boost::asio::ip::tcp::acceptor::native_handle_type socket, bool v6, std::string addr);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // The bound address as host:port ([v6]:port for IPv6).
  std::string Addr() const { return addr_; }
  // From any thread: stops accepting, closes every client connection and
  // the forwarder's idle connections; serveProxy returns once what was
  // running has ended.
  void Close();
  // From any thread: the forwarder's settings from now on (tests: a
  // dialer, a CA). Requests already running keep the old ones.
  void SetTransportOptions(TransportOptions opts);
  // From any thread while serveProxy runs: closes the forwarder's idle
  // upstream connections and waits until that is done.
  void CloseIdleConnections();

  boost::asio::io_context& Context() { return io_; }
  boost::asio::ip::tcp::acceptor& Acceptor() { return acceptor_; }
  Transport& SharedTransport() { return *transport_; }
  // The open client connections, so that Close can end them. Loop thread.
  std::set<boost::asio::ip::tcp::socket*>& Clients() { return clients_; }

 private:
  boost::asio::io_context io_{1};
  boost::asio::ip::tcp::acceptor acceptor_;
  std::string addr_;
  std::unique_ptr<Transport> transport_;
  std::vector<std::unique_ptr<Transport>> retired_;  // may still be in use
  std::set<boost::asio::ip::tcp::socket*> clients_;
};

// `address` is host:port; an empty host means every interface, port 0 a
// port the system chooses. Errors: "bind <address>: <reason>", "address
// <address>: missing port in address", "lookup <address>: <reason>".
engine::Result<std::unique_ptr<Listener>> listenTcp(std::string_view address);

}  // namespace core::proxy
