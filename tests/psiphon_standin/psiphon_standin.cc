// A stand-in for the outside tunnel program of the app's second mode, for
// tests only: it is not that program and does not tunnel anything. It takes
// the same command line (-config FILE -entries FILE -data FOLDER), checks
// that the files exist (the configuration must be a JSON object), serves the
// project's local HTTP/SOCKS5 proxy on 127.0.0.1 forwarding straight to the
// network, and prints the core's event stream: "state" connecting/connected,
// "listening" and "bytes" every second. It ends when killed or when its
// standard input closes.
#include <utility>  // before Asio, which uses std::exchange

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/events.h"
#include "core/process_state.h"
#include "core/proxy/proxy.h"
#include "core/proxy/tcp.h"
#include "core/proxy/test_util.h"
#include "core/supervisor.h"
#include "core/tunnel_net.h"

namespace {

namespace fs = std::filesystem;

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

// Dials with the system's own network and resolver.
class DirectNet : public core::TunnelNet {
 public:
  explicit DirectNet(core::ByteCounters& bytes) : bytes_(bytes) {}
  void AsyncDial(Executor ex, std::string_view, std::string_view address,
                 engine::runtimex::Clock::duration timeout, DialHandler done) override {
    std::string host, port;
    if (!engine::model::SplitHostPort(address, &host, &port)) {
      asio::post(ex, [done = std::move(done), a = std::string(address)] {
        done(engine::Error::NewError("dial tcp " + a + ": bad address"), nullptr);
      });
      return;
    }
    // Resolved by the system, then dialled and counted as the tests' loopback
    // net does; the time-out covers the lookup too.
    using engine::runtimex::Clock;
    const auto deadline = Clock::now() + timeout;
    auto resolver = std::make_shared<tcp::resolver>(ex);
    auto timer = std::make_shared<asio::steady_timer>(ex, deadline);
    auto pending = std::make_shared<DialHandler>(std::move(done));
    const std::string what = "dial tcp " + std::string(address);
    timer->async_wait([resolver, pending, what](error_code ec) {
      if (ec || !*pending) return;
      resolver->cancel();
      std::exchange(*pending, nullptr)(engine::runtimex::ErrDeadlineExceeded.Wrap(what), nullptr);
    });
    resolver->async_resolve(
        host, port,
        [this, ex, timer, pending, what, deadline](error_code ec, tcp::resolver::results_type r) {
          timer->cancel();
          if (!*pending) return;
          DialHandler done = std::exchange(*pending, nullptr);
          if (ec) return done(engine::Error::NewError(what + ": " + ec.message()), nullptr);
          core::proxy::dialEndpoints(ex, std::vector<tcp::endpoint>(r.begin(), r.end()),
                                     std::max(deadline - Clock::now(), Clock::duration::zero()),
                                     what, std::move(done), &bytes_);
        });
  }
  engine::Result<std::vector<std::string>> LookupHost(const engine::runtimex::Context&,
                                                      std::string_view host) override {
    return std::vector<std::string>{std::string(host)};
  }

 private:
  core::ByteCounters& bytes_;
};

int fail(const std::string& why) {
  core::emit(core::stateEvent("failed", why));
  std::fprintf(stderr, "psiphon stand-in: %s\n", why.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string config, entries, data;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "-config")
      config = argv[i + 1];
    else if (flag == "-entries")
      entries = argv[i + 1];
    else if (flag == "-data")
      data = argv[i + 1];
    else
      return fail("unknown flag " + flag);
  }
  if (config.empty() || entries.empty() || data.empty())
    return fail("usage: -config FILE -entries FILE -data FOLDER");
  std::error_code ec;
  if (!fs::is_regular_file(config, ec)) return fail("no configuration file " + config);
  if (!fs::is_regular_file(entries, ec)) return fail("no server entries file " + entries);
  std::stringstream text;
  text << std::ifstream(config).rdbuf();
  if (!nlohmann::json::parse(text.str(), nullptr, false).is_object())
    return fail("configuration is not a JSON object");
  fs::create_directories(data, ec);
  if (!fs::is_directory(data, ec)) return fail("cannot use the data folder " + data);

  core::startStdinWatcher([] { std::_Exit(0); });
  core::emit(core::stateEvent("connecting", ""));
  // Lives until the process exits, like the core's.
  auto state = std::make_shared<core::ProcessState>();
  state->tunnel.Store(std::make_shared<DirectNet>(state->bytes));
  auto listener = core::proxy::listenTcp("127.0.0.1:0");
  if (!listener.Ok()) return fail("listen: " + listener.Err().Text());
  std::shared_ptr<core::proxy::Listener> shared(std::move(*listener));
  std::thread([shared, state] {
    core::proxy::serveProxy(*shared, state->tunnel, state->transport);
  }).detach();
  std::fprintf(stderr, "psiphon stand-in: forwarding directly (test program)\n");
  core::emit(core::listeningEvent(shared->Addr()));
  core::emit(core::stateEvent("connected", ""));
  core::Ticker ticker(std::chrono::seconds(1), [state] {
    core::emit(core::bytesEvent(state->bytes.in.load(), state->bytes.out.load()));
  });
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
