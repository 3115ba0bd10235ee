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
  // What serveProxy hands over before the loop runs: the tunnel every
  // outgoing connection goes through and the HTTP forwarder's transport.
  void Use(TunnelNet& tunnel, std::shared_ptr<Transport> transport);
  // From any thread while serveProxy runs: a new transport with these
  // settings from now on (tests: a CA, time-outs). Requests already running
  // keep the old one.
  void SetTransportOptions(TransportOptions opts);
  // From any thread while serveProxy runs: closes the forwarder's idle
  // upstream connections and waits until that is done.
  void CloseIdleConnections();

  boost::asio::io_context& Context() { return io_; }
  boost::asio::ip::tcp::acceptor& Acceptor() { return acceptor_; }
  // Loop thread; a client holds on to the transport while it uses it.
  TunnelNet& Tunnel() const { return *tunnel_; }
  std::shared_ptr<Transport> SharedTransport() const { return transport_; }
  // The open client connections, so that Close can end them. Loop thread.
  std::set<Stream*>& Clients() { return clients_; }

 private:
  boost::asio::io_context io_{1};
  boost::asio::ip::tcp::acceptor acceptor_;
  std::string addr_;
  TunnelNet* tunnel_ = nullptr;
  std::shared_ptr<Transport> transport_;
  std::set<Stream*> clients_;
};

// `address` is host:port; an empty host means every interface, port 0 a
// port the system chooses. Errors: "bind <address>: <reason>", "address
// <address>: missing port in address", "lookup <address>: <reason>".
engine::Result<std::unique_ptr<Listener>> listenTcp(std::string_view address);

}  // namespace core::proxy
