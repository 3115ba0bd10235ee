// A stand-in for the outside tunnel program of the app's second mode, for
// tests only: it is not that program and does not tunnel anything. It takes
// the same command line (-config FILE -entries FILE -data FOLDER), checks
// that the files exist (the configuration must be a JSON object), serves the
// project's local HTTP/SOCKS5 proxy on 127.0.0.1 forwarding straight to the
// network, and prints the core's event stream: "state" connecting/connected,
// "listening" and "bytes" every second. It ends when killed or when its
// standard input closes.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

#include "core/events.h"
#include "core/proxy/proxy.h"
#include "core/proxy/tcp.h"
#include "core/supervisor.h"
#include "core/tunnel_net.h"

namespace {

namespace fs = std::filesystem;

// Counts what passes, as the core counts its tunnel's bytes.
class CountingConn : public core::Conn {
 public:
  explicit CountingConn(std::unique_ptr<core::Conn> inner) : inner_(std::move(inner)) {}
  engine::Result<size_t> Read(uint8_t* buf, size_t len) override {
    auto r = inner_->Read(buf, len);
    if (r.Ok()) core::bytesIn += *r;
    return r;
  }
  engine::Result<size_t> Write(const uint8_t* buf, size_t len) override {
    auto r = inner_->Write(buf, len);
    if (r.Ok()) core::bytesOut += *r;
    return r;
  }
  void SetDeadline(std::optional<engine::runtimex::Clock::time_point> t) override { inner_->SetDeadline(t); }
  void Close() override { inner_->Close(); }

 private:
  std::unique_ptr<core::Conn> inner_;
};

// Dials with the system's own network.
class DirectNet : public core::TunnelNet {
 public:
  engine::Result<std::unique_ptr<core::Conn>> DialContext(const engine::runtimex::Context& ctx, std::string_view,
                                                          std::string_view address) override {
    auto conn = core::proxy::dialTcp(ctx, address);
    if (!conn.Ok()) return conn.Err();
    return std::unique_ptr<core::Conn>(std::make_unique<CountingConn>(std::move(*conn)));
  }
  engine::Result<std::vector<std::string>> LookupHost(const engine::runtimex::Context&, std::string_view host) override {
    return std::vector<std::string>{std::string(host)};
  }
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
    if (flag == "-config") config = argv[i + 1];
    else if (flag == "-entries") entries = argv[i + 1];
    else if (flag == "-data") data = argv[i + 1];
    else return fail("unknown flag " + flag);
  }
  if (config.empty() || entries.empty() || data.empty()) return fail("usage: -config FILE -entries FILE -data FOLDER");
  std::error_code ec;
  if (!fs::is_regular_file(config, ec)) return fail("no configuration file " + config);
  if (!fs::is_regular_file(entries, ec)) return fail("no server entries file " + entries);
  std::stringstream text;
  text << std::ifstream(config).rdbuf();
  if (!nlohmann::json::parse(text.str(), nullptr, false).is_object()) return fail("configuration is not a JSON object");
  fs::create_directories(data, ec);
  if (!fs::is_directory(data, ec)) return fail("cannot use the data folder " + data);

  core::startStdinWatcher([] { std::_Exit(0); });
  core::emit(core::stateEvent("connecting", ""));
  static DirectNet net;
  core::activeNet().store(&net);
  auto listener = core::proxy::listenTcp("127.0.0.1:0");
  if (!listener.Ok()) return fail("listen: " + listener.Err().Text());
  std::shared_ptr<core::proxy::Listener> shared(std::move(*listener));
  std::thread([shared] { core::proxy::serveProxy(*shared); }).detach();
  std::fprintf(stderr, "psiphon stand-in: forwarding directly (test program)\n");
  core::emit(core::listeningEvent(shared->Addr()));
  core::emit(core::stateEvent("connected", ""));
  core::Ticker ticker(std::chrono::seconds(1), [] { core::emit(core::bytesEvent(core::bytesIn.load(), core::bytesOut.load())); });
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
