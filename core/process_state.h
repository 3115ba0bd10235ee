// What the process owns for its whole life and hands to the parts that use
// it: the current tunnel, the byte counters, the HTTP forwarder's transport
// and the feed of network changes. coreMain makes one; nothing of it is a global.
#pragma once

#include <memory>

#include "core/netwatch/netwatch.h"
#include "core/proxy/http_transport.h"
#include "core/tunnel_net.h"

namespace core {

struct ProcessState {
  // Each session swaps its network handle in; the proxy dials through it.
  CurrentTunnel tunnel;
  // The session's pumps count into them; the ticker reports them.
  ByteCounters bytes;
  // The proxy's HTTP forwarder, dialling through `tunnel`; used on the
  // proxy's event loop only.
  std::shared_ptr<proxy::Transport> transport = std::make_shared<proxy::Transport>(tunnel);
  // The machine's network changes: each session follows them, and the
  // supervisor's wait between sessions ends on them.
  netwatch::ChangeFeed network;

  SessionOutputs ForSession() { return {tunnel, bytes, &network}; }
};

}  // namespace core
