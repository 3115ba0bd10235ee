// The local proxy: SOCKS5 (CONNECT, no authentication) and HTTP proxying
// (absolute-form requests and CONNECT) on one listener. Every outgoing
// connection goes through the tunnel with dialTunnel.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "core/proxy/buffered_reader.h"
#include "core/proxy/tcp.h"
#include "core/tunnel_net.h"

namespace core::proxy {

inline constexpr std::chrono::seconds kSocksNegotiationDeadline{30};
inline constexpr std::chrono::seconds kDialTimeout{20};

// Accepts until the listener fails, one thread per client.
void serveProxy(Listener& listener);

// Sniffs the first byte (0x05: SOCKS5, else HTTP) and runs that handler;
// closes the connection when it returns.
void handleClient(std::unique_ptr<Conn> conn);

void handleSocks5(Conn& conn, BufferedReader& reader);
void handleHTTP(Conn& conn, BufferedReader& reader);
// `target` is the CONNECT request's authority (host or host:port).
void handleConnect(Conn& conn, BufferedReader& reader, std::string_view target);

// "HTTP/1.1 <code> <reason>" with Content-Length 0 and Connection: close.
void writeStatus(Conn& conn, int code);

// Relays both ways until either direction ends, then closes both
// connections (no half-close).
void pipe(Conn& client, BufferedReader& clientReader, Conn& remote);

// Text of a SOCKS5 address: dotted IPv4, or IPv6 in its compressed form
// (an IPv4-mapped address is shown dotted).
std::string ipText(const uint8_t* addr, size_t len);

}  // namespace core::proxy
