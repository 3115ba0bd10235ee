// A session runner for process tests, chosen by VELMORA_FAKE_SESSION:
//   fail:<text>   every attempt fails at once with <text>
//   badconfig:<text>  every attempt fails at once with <text> as an
//                 unusable configuration
//   up            the first attempt comes up (the tunnel is a loopback
//                 dialer) and stays up until the stop request
//   drop          the first session comes up and drops after 300 ms with
//                 "tunnel read: EOF"; the later ones stay up, so a request
//                 carried by the next session is not cut by a second drop
//   hang          the attempt never returns, not even on stop
#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include "core/proxy/test_util.h"
#include "core/session_runner.h"
#include "core/supervisor.h"

namespace core {

engine::Error runSession(const engine::runtimex::Context& stop, const std::string& /*configPath*/,
                         const SessionSettings& /*settings*/, SessionOutputs out,
                         const std::function<void()>& onConnected) {
  const char* env = std::getenv("VELMORA_FAKE_SESSION");
  std::string mode = env ? env : "";
  if (mode.rfind("fail:", 0) == 0) return engine::Error::NewError(mode.substr(5));
  if (mode.rfind("badconfig:", 0) == 0) {
    return engine::Error::Carrying(mode.substr(10), {ErrUnusableConfig});
  }
  if (mode == "hang") {
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  if (mode == "up" || mode == "drop") {
    auto net = std::make_shared<proxy::LoopbackNet>();
    out.tunnel.Store(net);
    onConnected();
    static std::atomic<bool> dropped{false};
    const bool stays = mode == "up" || dropped.exchange(true);
    if (stays || stop.Done().Wait(std::chrono::milliseconds(300))) {
      stop.Done().Wait();
      return stop.Err();
    }
    out.tunnel.Clear(net);
    return engine::Error::NewError("tunnel read: EOF");
  }
  return engine::Error::NewError("unknown VELMORA_FAKE_SESSION");
}

}  // namespace core
