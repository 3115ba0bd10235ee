/*
 * Watches for network changes on its own thread and tries the way to the server again once a burst
 * of them has settled. Stop, session end and changes arrive through one Select, and its time-out,
 * taken from the debouncer, leads to the roam attempt.
 */
#include "core/roamer.h"

#include "core/engine/model/stderr_logger.h"
#include "core/engine/networkio/sysdialer.h"
#include "core/thread_name.h"

namespace core {

using engine::runtimex::Clock;
using engine::runtimex::SignalCase;

Roamer::Roamer(std::shared_ptr<engine::tun::TUN> tun, netwatch::ChangeFeed& feed,
               CurrentTunnel& tunnel)
    : tun_(std::move(tun)), changes_(feed.Subscribe()), tunnel_(tunnel) {
  // Started in the body, when all the members that run() uses have been constructed.
  thread_ = std::thread([this] { run(); });
}

Roamer::~Roamer() {
  // Fired before the join, which would otherwise wait on a loop with no reason to end.
  stop_.Fire();
  thread_.join();
}

void Roamer::run() {
  nameThisThread("roamer");
  engine::model::StderrLogger log;
  auto dialer = engine::networkio::NewSystemDialer();
  netwatch::Debounce burst;
  // True while this loop's own hold stands: repeated failures log and hold once, and the exit
  // lifts only a hold made here.
  bool held = false;
  for (;;) {
    std::optional<bool> change;
    const int which = engine::runtimex::Select(
        {SignalCase(stop_), SignalCase(tun_->Done()), changes_->RecvCase(&change)}, burst.Due());
    if (which == 0 || which == 1) break;
    if (which == 2) {
      burst.Note(Clock::now());
      continue;
    }
    burst.Reset();
    auto roamed = tun_->Roam(*dialer);
    if (!roamed.Ok()) {
      if (!held) {
        log.Infof("network change: no way to the server now (%s); new connections wait",
                  roamed.Err().Text().c_str());
        tunnel_.Hold(true);
        held = true;
      }
      continue;
    }
    if (held) {
      log.Info("network change: the server is reachable again");
      tunnel_.Hold(false);
      held = false;
      // Packets were lost meanwhile; whether the server still has the
      // session shows at once rather than at ping-restart.
      if (*roamed == engine::tun::TUN::Roamed::kSameAddress) {
        tun_->Probe("after the network came back");
      }
    }
  }
  if (held) tunnel_.Hold(false);
}

}  // namespace core
