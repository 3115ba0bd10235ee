// A session that follows the machine's network: after each burst of
// changes (core/netwatch) it looks at the way to the server. Another address
// moves a UDP session to a new socket and ends a TCP one (TUN::Roam); no way
// at all holds new proxy connections until one is back, and then the server
// is asked for an answer.
#pragma once

#include <memory>
#include <thread>

#include "core/engine/runtimex/chan.h"
#include "core/engine/tun/tun.h"
#include "core/netwatch/netwatch.h"
#include "core/tunnel_net.h"

namespace core {

class Roamer {
 public:
  // Follows `feed`'s changes for `tun`'s session until destroyed or the
  // session ends; holds `tunnel` while there is no way to the server.
  Roamer(std::shared_ptr<engine::tun::TUN> tun, netwatch::ChangeFeed& feed, CurrentTunnel& tunnel);
  // Stops following and lets go of a hold it made.
  ~Roamer();
  Roamer(const Roamer&) = delete;
  Roamer& operator=(const Roamer&) = delete;

 private:
  void run();

  std::shared_ptr<engine::tun::TUN> tun_;
  std::shared_ptr<netwatch::ChangeFeed::Queue> changes_;
  CurrentTunnel& tunnel_;
  engine::runtimex::Signal stop_;
  std::thread thread_;
};

}  // namespace core
