// The local proxy: SOCKS5 (CONNECT, no authentication) and HTTP proxying
// (absolute-form requests and CONNECT) on one listener. One event loop runs
// the listener and every client: handlers are coroutines on it, so a client
// costs no thread. Every outgoing connection goes through the process's
// current tunnel.
#pragma once

#include <utility>  // before Asio, which uses std::exchange

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "core/proxy/http_transport.h"
#include "core/proxy/socket_stream.h"
#include "core/proxy/tcp.h"
#include "core/tunnel_net.h"

namespace core::proxy {

inline constexpr std::chrono::seconds kSocksNegotiationDeadline{30};
inline constexpr std::chrono::seconds kDialTimeout{20};

// A client connection and the bytes read from it but not used yet (a
// request's parser read ahead); those are relayed, never lost.
struct Client {
  Client(boost::asio::ip::tcp::socket s, TunnelNet& t) : socket(std::move(s)), tunnel(t) {}
  SocketStream socket;
  TunnelNet& tunnel;  // what its connections go through
  boost::beast::flat_buffer buf;
};

// Runs the listener's event loop on the calling thread: accepts until the
// listener fails or is closed, and returns once every client has ended.
// Outgoing connections go through `tunnel` (the process's CurrentTunnel),
// forwarded HTTP requests through `transport`; the tunnel must outlive the
// loop. Handlers that throw (out of memory) end their own client only.
void serveProxy(Listener& listener, TunnelNet& tunnel, std::shared_ptr<Transport> transport);

// Sniffs the first byte (0x05: SOCKS5, else HTTP) and runs that handler;
// closes the connection when it returns.
boost::asio::awaitable<void> handleClient(boost::asio::ip::tcp::socket socket, Listener& listener);

boost::asio::awaitable<void> handleSocks5(Client& c);
boost::asio::awaitable<void> handleHTTP(Client& c, Transport& transport);
// `target` is the CONNECT request's authority (host or host:port).
boost::asio::awaitable<void> handleConnect(Client& c, std::string target);

// "HTTP/1.1 <code> <reason>" with Content-Length 0 and Connection: close.
boost::asio::awaitable<void> writeStatus(Client& c, int code);

// Relays both ways (the client's buffered bytes first) until either
// direction ends, then closes both connections (no half-close).
boost::asio::awaitable<void> pipe(Client& c, Stream& remote);

// Reads more from the client into its buffer; false at the end or on an
// error.
boost::asio::awaitable<bool> fill(Client& c);

// Text of a SOCKS5 address: dotted IPv4, or IPv6 in its compressed form
// (an IPv4-mapped address is shown dotted).
std::string ipText(const uint8_t* addr, size_t len);

}  // namespace core::proxy
