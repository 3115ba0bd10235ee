// What the server told us about the tunnel (filled in by the session).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/engine/model/packet.h"

namespace engine::model {

struct TunnelInfo {
  std::string GW;  // gateway
  std::string IP;  // inner address
  int MTU = 0;     // informational; 0 when the server sent none
  std::string NetMask;
  int PeerID = 0;
  bool HasPeerID = false;
  // IPv4 addresses of the server's "dhcp-option DNS" options, in pushed order.
  std::vector<std::string> DNS;
  // The data channel's cipher and compression framing ("Compress" values of
  // the configuration) as negotiated with the push reply; empty before it.
  std::string Cipher;
  std::string Compress;
  // The server's pushed "ping" and "ping-restart" seconds, when it pushed them.
  std::optional<int> Ping;
  std::optional<int> PingRestart;
  // The inner IPv6 address of "ifconfig-ipv6" (its prefix length left off);
  // empty when the server pushed none.
  std::string IPv6;

  // P_DATA_V2 when the server assigned a peer ID, P_DATA_V1 otherwise.
  Opcode DataOpcode() const { return HasPeerID ? P_DATA_V2 : P_DATA_V1; }
};

}  // namespace engine::model
