#include "core/supervisor.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#include <cerrno>
#endif

#include "core/command_line.h"
#include "core/engine/model/stderr_logger.h"
#include "core/engine/session/session.h"
#include "core/engine/tlssession/messages.h"
#include "core/netwatch/netwatch.h"
#include "core/process_state.h"
#include "core/proxy/proxy.h"
#include "core/proxy/tcp.h"
#include "core/tunnel_net.h"

namespace core {

using engine::runtimex::Context;

const engine::Error ErrUnusableConfig = engine::Error::NewError("unusable configuration");

std::string usageText(std::string_view program) {
  std::string u = "Usage of ";
  u.append(program);
  u += ":\n";
  u += "  -config string\n    \tOpenVPN 配置文件\n";
  u += "  -listen string\n    \t本地代理监听地址 (default \"127.0.0.1:0\")\n";
  return u;
}

FlagParse parseFlags(std::string_view program, const std::vector<std::string>& args) {
  Flags flags;
  auto fail = [&](const std::string& why) {
    FlagParse p;
    p.exitCode = 2;
    p.message = why + "\n" + usageText(program);
    return p;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') break;  // first non-flag ends the flags
    size_t dashes = (a[1] == '-') ? 2 : 1;
    if (dashes == 2 && a.size() == 2) break;  // "--"
    std::string body = a.substr(dashes);
    if (body.empty() || body[0] == '-' || body[0] == '=') return fail("bad flag syntax: " + a);
    std::string name = body;
    std::optional<std::string> value;
    if (size_t eq = body.find('='); eq != std::string::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
    }
    if (name == "h" || name == "help") {
      FlagParse p;
      p.exitCode = 0;
      p.message = usageText(program);
      return p;
    }
    std::string* target = nullptr;
    if (name == "config") target = &flags.config;
    if (name == "listen") target = &flags.listen;
    if (target == nullptr) return fail("flag provided but not defined: -" + name);
    if (!value) {
      if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name);
      value = args[++i];
    }
    *target = *value;
  }
  FlagParse p;
  p.flags = flags;
  return p;
}

int superviseSessions(const Context& stop, const std::function<void()>& cancelStop,
                      const std::string& configPath, const std::string& listenAddr,
                      const SupervisorDeps& deps) {
  const std::chrono::nanoseconds firstBackoff = deps.settings.backoff;
  auto now = [&deps] { return deps.now ? deps.now() : engine::runtimex::Clock::now(); };
  bool neverConnected = true;
  std::chrono::nanoseconds backoff = firstBackoff;
  int badAuthRetries = 0;
  // When the session of the attempt running came up.
  std::optional<engine::runtimex::Clock::time_point> upSince;

  auto onConnected = [&] {
    if (neverConnected) deps.emit(listeningEvent(listenAddr));
    neverConnected = false;
    backoff = firstBackoff;
    upSince = now();
    deps.emit(stateEvent("connected", ""));
  };

  while (!stop.Done().Fired()) {
    upSince.reset();
    engine::Error err = deps.runSession(stop, configPath, onConnected);
    if (stop.Done().Fired()) {
      cancelStop();
      return 0;
    }
    if (err.Is(ErrUnusableConfig)) {
      std::string line = err.Text() + "\n";
      std::fwrite(line.data(), 1, line.size(), stderr);
      std::fflush(stderr);
      return 2;
    }
    // A runner that returns without a reason still ended the session.
    std::string text = err ? err.Text() : std::string("session ended");
    if (neverConnected) {
      if (err.Is(engine::tlssession::ErrBadAuth) && badAuthRetries < kBadAuthRetries) {
        deps.sleep(stop, kBadAuthWait);
        ++badAuthRetries;
        continue;
      }
      deps.emit(stateEvent("failed", text));
      return 1;
    }
    deps.emit(stateEvent("reconnecting", text));
    // The server went away (it said so, closed the connection, went silent
    // or did not answer after a network change or a pause) and will likely
    // be back soon, or the network changed under a TCP connection: the next
    // attempt starts at once (over UDP it keeps asking until the server
    // answers) and the waits after it start small. Not when sessions come
    // and go faster than the back-off would allow.
    const bool serverGone =
        err.Is(engine::session::ErrServerExit) || err.Is(engine::session::ErrServerClosed) ||
        err.Is(engine::session::ErrPingRestart) || err.Is(engine::session::ErrUnanswered) ||
        err.Is(engine::session::ErrNetworkChanged);
    if (serverGone && upSince && now() - *upSince >= firstBackoff) {
      backoff = firstBackoff / kServerGoneBackoffDivisor;
      continue;
    }
    deps.sleep(stop, backoff);
    if (backoff < firstBackoff * kBackoffCapFactor) backoff *= 2;
  }
  cancelStop();
  return 0;
}

Ticker::Ticker(std::chrono::nanoseconds period, std::function<void()> tick) {
  thread_ = std::thread([this, period, tick = std::move(tick)] {
    auto next = engine::runtimex::Clock::now() + period;
    // Scheduled from the start so that ticks do not drift with slow writes.
    while (!stop_.Wait(next - engine::runtimex::Clock::now())) {
      tick();
      next += period;
      auto now = engine::runtimex::Clock::now();
      if (next < now) next = now + period;  // fell behind: skip, don't burst
    }
  });
}

Ticker::~Ticker() {
  stop_.Fire();
  if (thread_.joinable()) thread_.join();
}

void startStdinWatcher(std::function<void()> onEnd) {
  std::thread([onEnd = std::move(onEnd)] {
    char buf[4096];
#ifdef _WIN32
    HANDLE h = GetStdHandle(STD_INPUT_HANDLE);
    for (;;) {
      DWORD n = 0;
      if (h == nullptr || h == INVALID_HANDLE_VALUE) break;
      if (!ReadFile(h, buf, sizeof buf, &n, nullptr) || n == 0) break;
    }
#else
    for (;;) {
      ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
    }
#endif
    onEnd();
  }).detach();
}

void waitOrNetworkChange(const Context& stop, std::chrono::nanoseconds d,
                         netwatch::ChangeFeed::Queue& changes) {
  const auto end = engine::runtimex::Clock::now() + d;
  while (changes.TryRecv()) {
  }
  netwatch::Debounce burst;
  for (;;) {
    auto due = burst.Due();
    std::optional<bool> change;
    const int which = engine::runtimex::Select(
        {engine::runtimex::SignalCase(stop.Done()), changes.RecvCase(&change)},
        due ? std::min(*due, end) : end);
    if (which == 0) return;
    if (which == 1) {
      burst.Note(engine::runtimex::Clock::now());
      continue;
    }
    return;  // the wait is over, or the network settled after a change
  }
}

int coreMain(int argc, char** argv, const ProcessSessionRunner& runSession) {
  const std::vector<std::string> args = commandLineArgs(argc, argv);
  std::string program = argc > 0 ? argv[0] : "velmoravpn-core";
  FlagParse parsed = parseFlags(program, args);
  if (!parsed.flags) {
    std::fputs(parsed.message.c_str(), stderr);
    return parsed.exitCode;
  }
  const Flags& flags = *parsed.flags;
  if (flags.config.empty()) {
    std::fputs("missing -config\n", stderr);
    return 2;
  }

  const char* timers = std::getenv(kTimersEnv);
  auto settings = parseSessionSettings(timers ? timers : "");
  if (!settings.Ok()) {
    std::fputs((settings.Err().Text() + "\n").c_str(), stderr);
    return 2;
  }

  auto [stop, cancelStop] = Context::WithCancel(Context::Background());

  startStdinWatcher([cancel = cancelStop] {
    cancel();
    // Stop at once; nothing is awaited.
    std::_Exit(0);
  });

  auto listener = proxy::listenTcp(flags.listen);
  if (!listener.Ok()) {
    emit(stateEvent("failed", "listen: " + listener.Err().Text()));
    return 1;
  }
  std::string addr = (*listener)->Addr();
  // Shared with the proxy's detached loop, which runs until the process
  // exits.
  auto state = std::make_shared<ProcessState>();
  state->tunnel.SetHoldTime(settings->proxyHold);
  // Without it sessions do not follow network changes; nothing else differs.
  auto watcher =
      netwatch::WatchSystem([state](const netwatch::Change&) { state->network.Publish(); });
  if (!watcher.Ok()) engine::model::logLine("warn", "network changes: " + watcher.Err().Text());
  std::shared_ptr<proxy::Listener> shared(std::move(*listener));
  std::thread([shared, state] {
    proxy::serveProxy(*shared, state->tunnel, state->transport);
  }).detach();
  Ticker ticker(std::chrono::seconds(1),
                [state] { emit(bytesEvent(state->bytes.in.load(), state->bytes.out.load())); });

  emit(stateEvent("connecting", ""));

  SupervisorDeps deps;
  deps.settings = *settings;
  deps.runSession = [&runSession, &settings, state](const Context& s, const std::string& path,
                                                    const std::function<void()>& onConnected) {
    return runSession(s, path, *settings, state->ForSession(), onConnected);
  };
  deps.emit = [](const Event& e) { emit(e); };
  deps.sleep = [changes = state->network.Subscribe()](const Context& s,
                                                      std::chrono::nanoseconds d) {
    waitOrNetworkChange(s, d, *changes);
  };
  int code = superviseSessions(stop, cancelStop, flags.config, addr, deps);
  std::fflush(stderr);
  // Other threads may be blocked in accept or reads; leave without joining.
  std::_Exit(code);
}

}  // namespace core
