// velmora-backend: the reference backend (development and test tool).
//   velmora-backend [--host 127.0.0.1] [--port 8080] [--db backend.db] [--seed seed.json]
//                   [--outbox otp.txt] [--tls-cert cert.pem --tls-key key.pem]
//                   [--ovpn-config client.ovpn] [--ovpn-username u] [--ovpn-password p]
//                   [--app-version seed|none|optional|forced]
// --port 0 picks a free port. Once listening it prints "listening on <base address>".
// VELMORA_BACKEND_OVPN_CONFIG, _USERNAME and _PASSWORD stand in for the --ovpn-* options,
// VELMORA_BACKEND_APP_VERSION for --app-version.
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include "tools/backend/backend.h"

namespace {

httplib::Server* g_server = nullptr;
constexpr size_t kWorkers = 64;

void OnSignal(int) {
  if (g_server) g_server->stop();
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

int Usage() {
  std::cerr
      << "usage: velmora-backend [--host H] [--port P] [--db FILE] [--seed FILE] [--outbox FILE]\n"
         "                       [--tls-cert FILE --tls-key FILE] [--ovpn-config FILE]\n"
         "                       [--ovpn-username U] [--ovpn-password P] [--max-devices N]\n"
         "                       [--app-version seed|none|optional|forced]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  backend::Options opts;
  opts.dbPath = "backend.db";
  std::string host = "127.0.0.1", certPath, keyPath;
  std::string ovpnPath = Env("VELMORA_BACKEND_OVPN_CONFIG");
  opts.ovpnUsernameOverride = Env("VELMORA_BACKEND_OVPN_USERNAME");
  opts.ovpnPasswordOverride = Env("VELMORA_BACKEND_OVPN_PASSWORD");
  if (!Env("VELMORA_BACKEND_APP_VERSION").empty())
    opts.appVersionMode = Env("VELMORA_BACKEND_APP_VERSION");
  int port = 8080;
  try {
    for (int i = 1; i < argc; ++i) {
      std::string a = argv[i];
      if (a == "-h" || a == "--help") return Usage();
      if (i + 1 >= argc) return Usage();
      std::string v = argv[++i];
      if (a == "--host")
        host = v;
      else if (a == "--port")
        port = std::stoi(v);
      else if (a == "--db")
        opts.dbPath = v;
      else if (a == "--seed")
        opts.seedPath = v;
      else if (a == "--outbox")
        opts.outboxPath = v;
      else if (a == "--tls-cert")
        certPath = v;
      else if (a == "--tls-key")
        keyPath = v;
      else if (a == "--ovpn-config")
        ovpnPath = v;
      else if (a == "--ovpn-username")
        opts.ovpnUsernameOverride = v;
      else if (a == "--ovpn-password")
        opts.ovpnPasswordOverride = v;
      else if (a == "--max-devices")
        opts.maxDevicesPerUser = std::stoi(v);
      else if (a == "--app-version")
        opts.appVersionMode = v;
      else
        return Usage();
    }
    if (certPath.empty() != keyPath.empty()) {
      std::cerr << "velmora-backend: --tls-cert and --tls-key go together\n";
      return 2;
    }
    if (!ovpnPath.empty()) opts.ovpnConfigOverride = ReadFile(ovpnPath);
    if (!backend::ValidAppVersionMode(opts.appVersionMode)) return Usage();
    opts.tls = !certPath.empty();

    backend::Backend be(opts);
    std::unique_ptr<httplib::Server> server;
    if (opts.tls) {
      auto ssl = std::make_unique<httplib::SSLServer>(certPath.c_str(), keyPath.c_str());
      if (!ssl->is_valid()) {
        std::cerr << "velmora-backend: cannot load the TLS certificate or key\n";
        return 1;
      }
      server = std::move(ssl);
    } else {
      server = std::make_unique<httplib::Server>();
    }
    be.Mount(*server);
    // Each keep-alive connection holds a worker while it idles; the app keeps
    // several open per client, so the library's default of 8 queues requests
    // for seconds whenever two or three clients are up.
    server->new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
    int bound =
        port == 0 ? server->bind_to_any_port(host) : (server->bind_to_port(host, port) ? port : -1);
    if (bound <= 0) {
      std::cerr << "velmora-backend: cannot listen on " << host << ":" << port << "\n";
      return 1;
    }
    g_server = server.get();
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);
    std::string shownHost = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    std::cout << "listening on " << (opts.tls ? "https://" : "http://") << shownHost << ":" << bound
              << std::endl;
    server->listen_after_bind();
    g_server = nullptr;
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "velmora-backend: " << e.what() << "\n";
    return 1;
  }
}
