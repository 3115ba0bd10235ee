// velmoravpn-core as a process against the real OpenVPN server harness,
// whose namespace also runs a DNS server (dnsmasq) and an HTTP server with
// files of known content. Programs reach the files by name through the
// core's SOCKS5 and HTTP proxy.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/ovpn_harness/ovpn_harness.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr const char* kFileHost = "files.test";
// What the core looks up for its health check.
constexpr const char* kHealthHost = "www.google.com";
// The harness's service address inside the server's namespace.
constexpr const char* kServiceAddr = "10.210.0.1";

std::string sha256Hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; i++) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

// Runs a command, returns its exit status and standard output.
int run(const std::string& cmd, std::string* out = nullptr) {
  FILE* f = popen(cmd.c_str(), "r");
  if (f == nullptr) return -1;
  std::string data;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) data.append(buf, n);
  int status = pclose(f);
  if (out != nullptr) *out = std::move(data);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The core under test: this build's, or the one VELMORA_CORE_EXE names, run
// through VELMORA_CORE_RUNNER when that is set (scripts/windows runs the
// Windows core under Wine this way).
std::vector<std::string> coreCommand() {
  std::vector<std::string> argv;
  if (const char* runner = std::getenv("VELMORA_CORE_RUNNER"); runner && *runner)
    argv.push_back(runner);
  const char* exe = std::getenv("VELMORA_CORE_EXE");
  argv.push_back(exe && *exe ? exe : VELMORA_CORE_BIN);
  return argv;
}

// Timers for tests that are about what happens, not when: checks every
// half second, and a short first back-off.
constexpr const char* kFastTimers = "health=500ms,health-timeout=1s,backoff=500ms";

// The core as a child process: its events are collected as they come.
// `timers`, when given, becomes its VELMORA_CORE_TIMERS; `wrapper` runs it
// (another namespace's "ip netns exec NS").
class CoreProcess {
 public:
  explicit CoreProcess(const std::string& config, const std::string& timers = "",
                       const std::vector<std::string>& wrapper = {}) {
    std::vector<std::string> argv = wrapper;
    for (auto& a : coreCommand()) argv.push_back(a);
    argv.push_back("-config");
    argv.push_back(config);
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    errPath_ =
        fs::temp_directory_path() / ("velmora-core-e2e-" + std::to_string(getpid()) + ".err");
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      int e = open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(e, 2);
      if (!timers.empty()) setenv("VELMORA_CORE_TIMERS", timers.c_str(), 1);
      execvp(cargv[0], cargv.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    reader_ = std::thread([this] { readLoop(); });
  }

  ~CoreProcess() {
    if (stdin_ >= 0) close(stdin_);
    stdin_ = -1;
    if (pid_ > 0 && !exited_) {
      if (!Wait(5s)) {
        kill(pid_, SIGKILL);
        Wait(5s);
      }
    }
    if (reader_.joinable()) reader_.join();
    if (stdout_ >= 0) close(stdout_);
    std::error_code ec;
    fs::remove(errPath_, ec);
  }

  // Waits for the next event (after `from`) matching `pred`; returns its index.
  std::optional<size_t> WaitEvent(const std::function<bool(const nlohmann::json&)>& pred,
                                  Clock::duration timeout, size_t from = 0) {
    auto deadline = Clock::now() + timeout;
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      for (size_t i = from; i < events_.size(); i++) {
        if (pred(events_[i])) return i;
      }
      if (eof_) return std::nullopt;
      if (cv_.wait_until(lock, deadline) == std::cv_status::timeout) return std::nullopt;
    }
  }

  std::optional<size_t> WaitState(const std::string& state, Clock::duration timeout,
                                  size_t from = 0) {
    return WaitEvent([&](const nlohmann::json& e) { return e.value("state", "") == state; },
                     timeout, from);
  }

  std::vector<nlohmann::json> Events() {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }

  // State and listening events only, in order.
  std::vector<std::string> StateLog() {
    std::vector<std::string> out;
    for (const auto& e : Events()) {
      if (e["event"] == "listening") out.push_back("listening");
      if (e["event"] == "state") out.push_back(e["state"].get<std::string>());
    }
    return out;
  }

  // The exit code once the process ended within `timeout`.
  std::optional<int> Wait(Clock::duration timeout) {
    auto deadline = Clock::now() + timeout;
    while (!exited_) {
      int status;
      pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        exited_ = true;
        code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      if (Clock::now() > deadline) return std::nullopt;
      std::this_thread::sleep_for(20ms);
    }
    return code_;
  }

  pid_t Pid() const { return pid_; }

  std::string Stderr() {
    std::ifstream f(errPath_);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }

  std::string ProxyAddr() {
    for (const auto& e : Events()) {
      if (e["event"] == "listening") return e["addr"];
    }
    return "";
  }

 private:
  void readLoop() {
    std::string buf;
    char chunk[4096];
    for (;;) {
      ssize_t n = read(stdout_, chunk, sizeof chunk);
      if (n <= 0) break;
      buf.append(chunk, static_cast<size_t>(n));
      size_t nl;
      while ((nl = buf.find('\n')) != std::string::npos) {
        auto line = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        auto j = nlohmann::json::parse(line, nullptr, false);
        std::lock_guard<std::mutex> lock(mu_);
        events_.push_back(j.is_discarded() ? nlohmann::json{{"event", "unparsable"}, {"line", line}}
                                           : j);
        cv_.notify_all();
      }
    }
    std::lock_guard<std::mutex> lock(mu_);
    eof_ = true;
    cv_.notify_all();
  }

  pid_t pid_ = -1;
  int stdin_ = -1, stdout_ = -1;
  bool exited_ = false;
  int code_ = -1;
  fs::path errPath_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<nlohmann::json> events_;
  bool eof_ = false;
};

// Starts in the server's namespace a DNS server (dnsmasq) that knows `names`
// (each pointing at the service address) and listens on the service address
// and on `alsoListen` (addresses added to the namespace), a plain HTTP server
// on port 80 serving `dir` and, with `slowFile`, one on port 8080 that sends
// that file slowly (about 128 KiB/s); returns once all listen.
void serveFiles(ovpnharness::Server& server, const fs::path& dir,
                const std::vector<std::string>& names, const fs::path& slowFile = {},
                const std::vector<std::string>& alsoListen = {}) {
  const std::string svc = server.Get("SERVICE_ADDR");
  std::vector<std::string> dns = {
      "dnsmasq",    "--no-daemon",       "--no-resolv",
      "--no-hosts", "--bind-interfaces", "--listen-address=" + svc,
      "--port=53",  "--user=root",       "--pid-file=" + (dir / "dnsmasq.pid").string()};
  for (const auto& n : names) dns.push_back("--address=/" + n + "/" + svc);
  for (const auto& a : alsoListen) {
    ASSERT_EQ(server.Exec({"ip", "addr", "add", a + "/32", "dev", "lo"}), 0) << a;
    dns.push_back("--listen-address=" + a);
  }
  server.Spawn(dns);
  server.Spawn({"python3", "-m", "http.server", "--bind", svc, "--directory", dir.string(), "80"});
  std::string listening = "ss -ltn | grep -q ':80 ' && ss -lun | grep -q ':53 '";
  if (!slowFile.empty()) {
    std::ofstream(dir / "slow.py") << R"(import http.server, sys, time
path, addr = sys.argv[1], sys.argv[2]
class Slow(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        data = open(path, 'rb').read()
        self.send_response(200)
        self.send_header('Content-Length', str(len(data)))
        self.end_headers()
        for i in range(0, len(data), 16384):
            self.wfile.write(data[i:i + 16384])
            time.sleep(0.125)
    def log_message(self, *args):
        pass
http.server.ThreadingHTTPServer((addr, 8080), Slow).serve_forever()
)";
    server.Spawn({"python3", (dir / "slow.py").string(), slowFile.string(), svc});
    listening += " && ss -ltn | grep -q ':8080 '";
  }
  // All listening before the core starts.
  for (int i = 0; i < 100; i++) {
    if (server.Exec({"sh", "-c", listening}) == 0) break;
    std::this_thread::sleep_for(50ms);
  }
}

// A server namespace with the services of serveFiles, all serving the same
// random file.
class E2EServer : public ovpnharness::ServerTest {
 protected:
  void StartServices(const std::vector<std::string>& names, size_t fileSize = 3 * 1024 * 1024 + 123,
                     const std::vector<std::string>& alsoListen = {}) {
    const std::string svc = server_->Get("SERVICE_ADDR");
    ASSERT_EQ(svc, kServiceAddr);
    dir_ = fs::path(server_->Get("STATE")) / "e2e-www";
    fs::create_directories(dir_);
    std::mt19937_64 rng(42);
    content_.resize(fileSize);
    for (auto& c : content_) c = static_cast<char>(rng());
    std::ofstream(dir_ / "blob.bin", std::ios::binary) << content_;
    sum_ = sha256Hex(content_);
    serveFiles(*server_, dir_, names, dir_ / "blob.bin", alsoListen);
  }

  std::string url(const char* port = "") const {
    return std::string("http://") + kFileHost + port + "/blob.bin";
  }

  // Fetches the file through the core; returns the checksum or "".
  std::string fetch(const std::string& proxyArgs, const char* port = "", int maxSeconds = 30) {
    std::string out;
    int rc = run(curlIn_ + "curl -sS --max-time " + std::to_string(maxSeconds) + " " + proxyArgs +
                     " " + url(port) + " 2>/dev/null",
                 &out);
    if (rc != 0) return "curl exit " + std::to_string(rc);
    return sha256Hex(out);
  }

  // The server process of `proto` ("udp" or "tcp"), for signals.
  std::string serverPid(const std::string& proto) const {
    std::ifstream f(fs::path(server_->Get("STATE")) / ("server-" + proto + ".pid"));
    std::string p;
    f >> p;
    return p;
  }

  // A copy of the client configuration `key` names, with `extra` lines
  // appended, in a folder of its own (with the credentials).
  std::string configWith(const std::string& key, const std::string& name,
                         const std::string& extra) {
    fs::path src = server_->Get(key);
    fs::path dir = fs::path(server_->Get("STATE")) / ("e2e-" + name);
    fs::create_directories(dir);
    fs::copy_file(src.parent_path() / "auth.txt", dir / "auth.txt",
                  fs::copy_options::overwrite_existing);
    std::ifstream in(src);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    std::ofstream(dir / "client.ovpn") << text << extra;
    return (dir / "client.ovpn").string();
  }

  fs::path dir_;
  std::string content_, sum_;
  // Put before curl to run it elsewhere ("ip netns exec NS ").
  std::string curlIn_;
};

class CoreE2ETest : public E2EServer, public ::testing::WithParamInterface<std::string> {
 protected:
  ovpnharness::Options ServerOptions() const override {
    ovpnharness::Options o;
    o.proto = GetParam();
    // The namespace's service address, reachable only through the tunnel.
    // Nothing else in the namespace answers DNS, so every name the core
    // resolves (the health check's too) proves the pushed server is asked.
    o.pushDns = {kServiceAddr};
    // The UDP server says when it stops; the TCP server closes its
    // connections.
    o.exitNotify = 1;
    return o;
  }

  void SetUp() override {
    E2EServer::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    StartServices({kFileHost, kHealthHost});
    std::ofstream(dir_ / "small.txt") << "small\n";
  }

  // What the core says when this server goes away.
  std::string goneReason() const {
    return GetParam() == "udp" ? "tunnel read: server exit notification: RESTART"
                               : "tunnel read: the server closed the connection";
  }

  // One short request through the core; true when it came back whole.
  bool fetchSmall(const std::string& proxy) {
    std::string out;
    return run("curl -s --max-time 2 --socks5-hostname " + proxy + " http://" + kFileHost +
                   "/small.txt",
               &out) == 0 &&
           out == "small\n";
  }
};

bool isBytes(const nlohmann::json& e) { return e["event"] == "bytes"; }

TEST_P(CoreE2ETest, ConnectsAndProxiesByName) {
  CoreProcess core(server_->Get("CONFIG"));
  ASSERT_TRUE(core.WaitState("connected", 90s)) << core.Stderr();
  EXPECT_EQ(core.StateLog(), (std::vector<std::string>{"connecting", "listening", "connected"}));
  const std::string proxy = core.ProxyAddr();
  ASSERT_NE(proxy.rfind("127.0.0.1:", 0), std::string::npos) << proxy;
  EXPECT_NE(proxy, "127.0.0.1:0");

  struct Case {
    const char* name;
    std::string args;
  } cases[] = {
      {"socks5 with remote names", "--socks5-hostname " + proxy},
      {"http absolute form", "--proxy http://" + proxy},
      {"http CONNECT", "--proxytunnel --proxy http://" + proxy},
  };
  for (const auto& c : cases) EXPECT_EQ(fetch(c.args), sum_) << c.name;

  // The counters saw at least the three downloads.
  auto grown = core.WaitEvent(
      [&](const nlohmann::json& e) {
        return isBytes(e) && e["in"].get<uint64_t>() > 3 * content_.size() &&
               e["out"].get<uint64_t>() > 0;
      },
      5s);
  EXPECT_TRUE(grown) << "bytes events did not grow";
}

// A server restart, with the product's own timers: the core acts on the
// server's leaving (its "RESTART" over UDP, the closed connection over TCP)
// instead of waiting for the health check (a minute), reconnects on the
// same listener as soon as the server is back, and holds proxy requests
// made meanwhile until then.
TEST_P(CoreE2ETest, ServerRestartIsOverInSecondsOnTheSameListener) {
  CoreProcess core(server_->Get("CONFIG"));
  ASSERT_TRUE(core.WaitState("connected", 90s)) << core.Stderr();
  const auto upAt = Clock::now();
  const std::string proxy = core.ProxyAddr();
  ASSERT_TRUE(fetchSmall(proxy));
  // A session shorter than the first back-off (2 s) would wait it out.
  std::this_thread::sleep_until(upAt + 2100ms);

  const auto stopAt = Clock::now();
  ASSERT_TRUE(server_->StopServer(GetParam()));
  auto rec = core.WaitState("reconnecting", 20s);
  ASSERT_TRUE(rec) << core.Stderr();
  EXPECT_EQ(core.Events()[*rec].value("msg", ""), goneReason());

  // Requests made while the tunnel is down wait for the next one (up to
  // 15 s), instead of failing at once.
  std::vector<std::future<std::string>> held;
  for (const std::string args : {"--socks5-hostname " + proxy, "--proxy http://" + proxy}) {
    held.push_back(std::async(std::launch::async, [this, args] { return fetch(args, "", 40); }));
  }
  std::this_thread::sleep_for(1s);

  ASSERT_TRUE(server_->StartServer(GetParam()));
  const auto backAt = Clock::now();
  bool ok = false;
  for (int i = 0; i < 300 && !ok && Clock::now() - backAt < 40s; ++i) {
    ok = fetchSmall(proxy);
    if (!ok) std::this_thread::sleep_for(100ms);
  }
  const auto okAt = Clock::now();
  auto ms = [](Clock::duration d) {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  };
  const std::string figures = "outage " + ms(okAt - stopAt) + " ms from the stop, " +
                              ms(okAt - backAt) + " ms after the server was back";
  std::cout << "[ figures  ] " << GetParam() << ": " << figures << "\n";
  ASSERT_TRUE(ok) << "no fetch within 40 s of the server's return; " << core.Stderr();
  // Far below the health check's minute: the core did not wait for it.
  EXPECT_LT(okAt - backAt, 15s) << figures;
  EXPECT_EQ(core.ProxyAddr(), proxy);
  int listening = 0;
  for (const auto& e : core.Events()) listening += e["event"] == "listening";
  EXPECT_EQ(listening, 1);
  for (const auto& e : core.Events()) {
    EXPECT_EQ(e.value("msg", "").find("health check"), std::string::npos) << e.dump();
  }
  EXPECT_EQ(fetch("--socks5-hostname " + proxy), sum_);
  for (auto& h : held) EXPECT_EQ(h.get(), sum_) << "a request made while the server was away";
}

TEST_P(CoreE2ETest, WrongCredentialsFailAfterThreeAttempts) {
  auto start = Clock::now();
  CoreProcess core(server_->Get("CONFIG_BADAUTH"));
  auto code = core.Wait(120s);
  ASSERT_TRUE(code) << "still running";
  EXPECT_EQ(*code, 1);
  EXPECT_GE(Clock::now() - start, 6s);  // two waits of 3 s between three attempts
  ASSERT_EQ(core.StateLog(), (std::vector<std::string>{"connecting", "failed"}));
  auto failed = core.WaitState("failed", 0s);
  EXPECT_NE(core.Events()[*failed]["msg"].get<std::string>().find("bad auth"), std::string::npos);
}

// The app writes the configuration into the user's temporary folder, whose
// path holds the user's name.
TEST_P(CoreE2ETest, ConfigInAFolderWithAChineseName) {
  fs::path dir = fs::path(server_->Get("STATE")) / "用户 张三";
  fs::create_directories(dir);
  fs::path src = server_->Get("CONFIG");
  fs::copy_file(src, dir / "client.ovpn", fs::copy_options::overwrite_existing);
  fs::copy_file(src.parent_path() / "auth.txt", dir / "auth.txt",
                fs::copy_options::overwrite_existing);
  CoreProcess core((dir / "client.ovpn").string());
  ASSERT_TRUE(core.WaitState("connected", 90s)) << core.Stderr();
  EXPECT_EQ(fetch("--socks5-hostname " + core.ProxyAddr()), sum_);
}

// The file is read anew for every session: deleted while up, the session
// goes on; the next attempt ends the process with code 2.
TEST_P(CoreE2ETest, ConfigDeletedWhileUp) {
  fs::path copy = fs::path(server_->Get("STATE")) / "e2e-config";
  fs::create_directories(copy);
  fs::path src = server_->Get("CONFIG");
  fs::copy_file(src, copy / "client.ovpn", fs::copy_options::overwrite_existing);
  fs::copy_file(src.parent_path() / "auth.txt", copy / "auth.txt",
                fs::copy_options::overwrite_existing);
  CoreProcess core((copy / "client.ovpn").string());
  ASSERT_TRUE(core.WaitState("connected", 90s)) << core.Stderr();
  fs::remove(copy / "client.ovpn");
  EXPECT_EQ(fetch("--socks5-hostname " + core.ProxyAddr()), sum_);

  ASSERT_TRUE(server_->StopServer(GetParam()));
  auto code = core.Wait(120s);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 2);
  EXPECT_NE(core.Stderr().find("cannot parse config file"), std::string::npos) << core.Stderr();
}

INSTANTIATE_TEST_SUITE_P(Transports, CoreE2ETest, ::testing::Values("udp", "tcp"),
                         [](const auto& info) { return info.param; });

// Key renegotiation against the real server, hours compressed into seconds:
// keys live 5 s, the old one is kept 2 s past the switch. A renegotiation
// runs through the control channel's wrapping too, when the server has one.
struct RenegotiationCase {
  const char* name;
  const char* proto;
  bool byServer;             // else the client's "reneg-sec" starts them
  const char* tlsAuth = "";  // the server's tls-auth key direction, "" for none
  bool tlsCrypt = false;
};

void PrintTo(const RenegotiationCase& c, std::ostream* os) { *os << c.name; }

class RenegotiationE2ETest : public E2EServer,
                             public ::testing::WithParamInterface<RenegotiationCase> {
 protected:
  ovpnharness::Options ServerOptions() const override {
    ovpnharness::Options o;
    o.proto = GetParam().proto;
    o.pushDns = {kServiceAddr};
    o.renegSec = GetParam().byServer ? 5 : 0;
    o.tranWindow = 2;
    o.tlsAuth = GetParam().tlsAuth;
    o.tlsCrypt = GetParam().tlsCrypt;
    return o;
  }
  void SetUp() override {
    E2EServer::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    StartServices({kFileHost, kHealthHost}, 2 * 1024 * 1024);
    std::ofstream(dir_ / "small.txt") << "small\n";
  }
};

TEST_P(RenegotiationE2ETest, DownloadCrossesRenegotiationsIntact) {
  const std::string config =
      GetParam().byServer ? server_->Get("CONFIG") : configWith("CONFIG", "reneg", "reneg-sec 5\n");
  CoreProcess core(config);
  ASSERT_TRUE(core.WaitState("connected", 90s)) << core.Stderr();
  // About 16 s at the slow server's pace: across three renegotiations and
  // past the end of the first replaced key.
  auto download = std::async(std::launch::async, [&] {
    return fetch("--socks5-hostname " + core.ProxyAddr(), ":8080", 90);
  });
  // Meanwhile, short requests on new connections (and name lookups), one
  // after the other: none may fail while keys change.
  std::vector<std::string> failed;
  int requests = 0;
  while (download.wait_for(300ms) != std::future_status::ready && requests < 400) {
    std::string out;
    const int rc = run("curl -sS --max-time 5 --socks5-hostname " + core.ProxyAddr() + " http://" +
                           kFileHost + "/small.txt 2>&1",
                       &out);
    requests++;
    if (rc != 0 || out != "small\n")
      failed.push_back("request " + std::to_string(requests) + ": " + out);
  }
  EXPECT_EQ(download.get(), sum_) << core.Stderr();
  EXPECT_GE(requests, 20);
  EXPECT_TRUE(failed.empty()) << failed.size() << " of " << requests
                              << " requests failed, first: " << failed.front() << core.Stderr();
  EXPECT_EQ(core.StateLog(), (std::vector<std::string>{"connecting", "listening", "connected"}));

  std::ifstream f(fs::path(server_->Get("STATE")) /
                  ("server-" + std::string(GetParam().proto) + ".log"));
  const std::string log((std::istreambuf_iterator<char>(f)), {});
  size_t keys = 0;
  for (size_t at = 0; (at = log.find("Outgoing Data Channel: Cipher", at)) != std::string::npos;
       ++at)
    keys++;
  EXPECT_GE(keys, 3u) << "the first keys and at least two renegotiated ones";
  EXPECT_NE(log.find("killed expiring key"), std::string::npos)
      << "an old key ran out during the download";
  EXPECT_EQ(log.find("TLS Error"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RenegotiationE2ETest,
    ::testing::Values(RenegotiationCase{"udp_by_server", "udp", true},
                      RenegotiationCase{"tcp_by_server_tls_auth", "tcp", true, "0"},
                      RenegotiationCase{"udp_by_client_tls_crypt", "udp", false, "", true},
                      RenegotiationCase{"tcp_by_client", "tcp", false}),
    [](const auto& info) { return std::string(info.param.name); });

// Servers that wrap their control channel with a static key: the client
// configuration carries it inline, with the opposite key direction.
struct StaticKeyCase {
  const char* name;
  const char* proto;
  const char* tlsAuth;  // the server's key direction, "" for none
  bool tlsCrypt;
};

void PrintTo(const StaticKeyCase& c, std::ostream* os) { *os << c.name; }

class StaticKeyE2ETest : public E2EServer, public ::testing::WithParamInterface<StaticKeyCase> {
 protected:
  ovpnharness::Options ServerOptions() const override {
    ovpnharness::Options o;
    o.proto = GetParam().proto;
    o.pushDns = {kServiceAddr};
    o.tlsAuth = GetParam().tlsAuth;
    o.tlsCrypt = GetParam().tlsCrypt;
    return o;
  }
  void SetUp() override {
    E2EServer::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    StartServices({kFileHost, kHealthHost});
  }
};

TEST_P(StaticKeyE2ETest, ConnectsAndFetches) {
  CoreProcess core(server_->Get("CONFIG"));
  ASSERT_TRUE(core.WaitState("connected", 90s)) << core.Stderr();
  EXPECT_EQ(fetch("--socks5-hostname " + core.ProxyAddr()), sum_);
  EXPECT_EQ(core.StateLog(), (std::vector<std::string>{"connecting", "listening", "connected"}));
}

INSTANTIATE_TEST_SUITE_P(
    Keys, StaticKeyE2ETest,
    ::testing::Values(StaticKeyCase{"udp_tls_auth_server0_client1", "udp", "0", false},
                      StaticKeyCase{"tcp_tls_auth_server0_client1", "tcp", "0", false},
                      StaticKeyCase{"udp_tls_auth_server1_client0", "udp", "1", false},
                      StaticKeyCase{"tcp_tls_auth_no_direction", "tcp", "none", false},
                      StaticKeyCase{"udp_tls_crypt", "udp", "", true},
                      StaticKeyCase{"tcp_tls_crypt", "tcp", "", true}),
    [](const auto& info) { return std::string(info.param.name); });

// A server whose DNS knows only its own zone (split DNS, as company and
// self-hosted servers do): the health check's public name is refused, and
// the refusal still shows the tunnel alive. A server that goes silent is
// left after three unanswered checks.
class SplitDnsE2ETest : public E2EServer {
 protected:
  ovpnharness::Options ServerOptions() const override {
    ovpnharness::Options o;
    o.proto = "udp";
    o.pushDns = {kServiceAddr};
    return o;
  }
  void SetUp() override {
    E2EServer::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // No upstream: every other name is refused. The stack's fall-back
    // resolvers refuse too, at once, as reachable public ones answer at
    // once: unreachable, lwIP would try them for seconds after each refusal,
    // and a check every half second would find that query still out.
    StartServices({kFileHost}, 256 * 1024, {"8.8.8.8", "1.1.1.1"});
  }
};

TEST_F(SplitDnsE2ETest, RefusedNamesKeepTheSessionSilenceEndsIt) {
  CoreProcess core(server_->Get("CONFIG"), kFastTimers);
  ASSERT_TRUE(core.WaitState("connected", 90s)) << core.Stderr();
  EXPECT_EQ(fetch("--socks5-hostname " + core.ProxyAddr()), sum_);
  // Nine health checks, each answered with a refusal.
  EXPECT_FALSE(core.WaitState("reconnecting", 5s)) << core.Stderr();
  EXPECT_EQ(fetch("--socks5-hostname " + core.ProxyAddr()), sum_);

  // The server stops answering altogether.
  const std::string pid = serverPid("udp");
  ASSERT_FALSE(pid.empty());
  ASSERT_EQ(run("kill -STOP " + pid), 0);
  auto rec = core.WaitState("reconnecting", 120s);
  run("kill -CONT " + pid);
  ASSERT_TRUE(rec) << core.Stderr();
  EXPECT_EQ(core.Events()[*rec].value("msg", "").rfind("health check failed: ", 0), 0u)
      << core.Events()[*rec].dump();
}

// The core on an IPv6-only network: the veth pair to the server carries
// IPv6 alone (the file says "proto udp6" or "tcp6-client" and names the
// server's IPv6 address), and the tunnel carries IPv6 too (server-ipv6). Inside, a page is
// served on the service's IPv6 address only, under a name for which the
// pushed DNS has an AAAA record and no A record; the IPv4 service stays
// reachable beside it.
class IPv6E2ETest : public E2EServer, public ::testing::WithParamInterface<std::string> {
 protected:
  ovpnharness::Options ServerOptions() const override {
    ovpnharness::Options o;
    o.proto = GetParam();
    o.ipv6 = true;
    o.pushDns = {kServiceAddr};
    return o;
  }
};

TEST_P(IPv6E2ETest, ConnectsOverIPv6AndFetchesAnIPv6OnlyName) {
  const std::string svc6 = server_->Get("SERVICE_ADDR6");
  ASSERT_FALSE(svc6.empty());
  std::string v4;
  run("ip -4 -o addr show dev " + server_->Get("VETH_HOST"), &v4);
  EXPECT_EQ(v4, "") << "the link to the server has IPv4";

  dir_ = fs::path(server_->Get("STATE")) / "e2e-www6";
  fs::create_directories(dir_);
  std::mt19937_64 rng(6);
  content_.resize(512 * 1024 + 7);
  for (auto& c : content_) c = static_cast<char>(rng());
  std::ofstream(dir_ / "blob.bin", std::ios::binary) << content_;
  sum_ = sha256Hex(content_);
  constexpr const char* kV6Host = "v6only.test";
  // --local: the name's A query gets an empty answer, as from any
  // authoritative server, not a refusal.
  server_->Spawn({"dnsmasq", "--no-daemon", "--no-resolv", "--no-hosts", "--bind-interfaces",
                  std::string("--listen-address=") + kServiceAddr, "--port=53", "--user=root",
                  "--pid-file=" + (dir_ / "dnsmasq.pid").string(),
                  "--host-record=" + std::string(kV6Host) + "," + svc6,
                  "--local=/" + std::string(kV6Host) + "/",
                  "--address=/" + std::string(kFileHost) + "/" + kServiceAddr});
  server_->Spawn(
      {"python3", "-m", "http.server", "--bind", svc6, "--directory", dir_.string(), "80"});
  server_->Spawn(
      {"python3", "-m", "http.server", "--bind", kServiceAddr, "--directory", dir_.string(), "80"});
  for (int i = 0; i < 100; i++) {
    if (server_->Exec(
            {"sh", "-c", "[ $(ss -ltn | grep -c ':80 ') = 2 ] && ss -lun | grep -q ':53 '"}) == 0) {
      break;
    }
    std::this_thread::sleep_for(50ms);
  }

  CoreProcess core(server_->Get("CONFIG"));
  ASSERT_TRUE(core.WaitState("connected", 90s)) << core.Stderr();
  const std::string proxy = core.ProxyAddr();
  const std::string literal = "http://[" + svc6 + "]/blob.bin";
  struct Case {
    const char* name;
    std::string args;
  } cases[] = {
      {"socks5, the name sent", "--socks5-hostname " + proxy + " http://" + kV6Host + "/blob.bin"},
      {"socks5, an IPv6 address sent", "--socks5 " + proxy + " " + literal},
      {"http absolute form, by name",
       "--proxy http://" + proxy + " http://" + kV6Host + "/blob.bin"},
      {"http absolute form, [v6]", "--proxy http://" + proxy + " " + literal},
      {"http CONNECT [v6]:80", "--proxytunnel --proxy http://" + proxy + " " + literal},
      {"IPv4 inside as before",
       "--socks5-hostname " + proxy + " http://" + kFileHost + "/blob.bin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    ASSERT_EQ(run("curl -sS --max-time 20 " + c.args, &out), 0) << core.Stderr();
    EXPECT_EQ(sha256Hex(out), sum_);
  }

  // The server saw the client at its IPv6 address on the link.
  std::ifstream log(fs::path(server_->Get("STATE")) / ("server-" + GetParam() + ".log"));
  const std::string text((std::istreambuf_iterator<char>(log)), {});
  EXPECT_NE(text.find(server_->Get("CLIENT_ADDR")), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Transports, IPv6E2ETest, ::testing::Values("udp", "tcp"),
                         [](const auto& info) { return info.param; });

// A server with short keepalive timers ("keepalive 1 3": it pushes ping 1
// and ping-restart 3, and drops a client it has not heard from for 6 s).
class KeepaliveE2ETest : public E2EServer, public ::testing::WithParamInterface<std::string> {
 protected:
  ovpnharness::Options ServerOptions() const override {
    ovpnharness::Options o;
    o.proto = GetParam();
    o.pushDns = {kServiceAddr};
    o.keepalive = "1 3";
    return o;
  }
  void SetUp() override {
    E2EServer::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    StartServices({kFileHost, kHealthHost}, 256 * 1024);
  }
};

// Idle, the session lives on our pings alone (the first health check is
// 20 s away); a frozen server is left after ping-restart and found again
// once it wakes.
TEST_P(KeepaliveE2ETest, PingsKeepAnIdleSessionAndSilenceEndsIt) {
  CoreProcess core(server_->Get("CONFIG"));
  ASSERT_TRUE(core.WaitState("connected", 90s)) << core.Stderr();
  EXPECT_FALSE(core.WaitState("reconnecting", 7s)) << core.Stderr();
  EXPECT_EQ(fetch("--socks5-hostname " + core.ProxyAddr()), sum_);
  const fs::path serverLog = fs::path(server_->Get("STATE")) / ("server-" + GetParam() + ".log");
  auto logText = [&] {
    std::ifstream f(serverLog);
    return std::string((std::istreambuf_iterator<char>(f)), {});
  };
  EXPECT_EQ(logText().find("Inactivity timeout"), std::string::npos) << "the server dropped us";

  const std::string pid = serverPid(GetParam());
  ASSERT_FALSE(pid.empty());
  ASSERT_EQ(run("kill -STOP " + pid), 0);
  auto rec = core.WaitState("reconnecting", 20s);
  run("kill -CONT " + pid);
  ASSERT_TRUE(rec) << core.Stderr();
  EXPECT_EQ(core.Events()[*rec].value("msg", "").rfind(
                "tunnel read: inactivity timeout (ping-restart): nothing from the server for ", 0),
            0u)
      << core.Events()[*rec].dump();
  ASSERT_TRUE(core.WaitState("connected", 30s, *rec)) << core.Stderr();
  EXPECT_EQ(fetch("--socks5-hostname " + core.ProxyAddr()), sum_);
}

INSTANTIATE_TEST_SUITE_P(Transports, KeepaliveE2ETest, ::testing::Values("udp", "tcp"),
                         [](const auto& info) { return info.param; });

// Files shaped like those VPN providers and the common server set-up tools
// hand out, each against a server set up the way such a file expects. Rows
// with the same server share it (namespace, PKI, DNS and HTTP services), and
// all servers are made ready at once in the background; every row writes its
// own folder (client.ovpn, auth.txt, ca.crt, ta.key) and fetches a
// compressible file by name through the proxy.
class ProviderFilesE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = ovpnharness::Unavailable();
    if (!why.empty()) GTEST_SKIP() << "OpenVPN server harness unavailable: " << why;
    for (int i = 0; text_.size() < 1536 * 1024; ++i) {
      text_ += "line " + std::to_string(i) + " of a file that compresses well\n";
    }
  }

  struct Ready {
    std::unique_ptr<ovpnharness::Server> server;
    std::string err;
  };
  // A server with its services and the file, made ready in the background.
  std::future<Ready> Prepare(ovpnharness::Options o) {
    return std::async(std::launch::async, [this, o = std::move(o)]() mutable {
      o.pushDns = {kServiceAddr};
      Ready r;
      r.server = ovpnharness::Server::Start(o, &r.err);
      if (!r.server) return r;
      const fs::path www = fs::path(r.server->Get("STATE")) / "e2e-www";
      fs::create_directories(www);
      std::ofstream(www / "text.txt", std::ios::binary) << text_;
      serveFiles(*r.server, www, {kFileHost, kHealthHost});
      return r;
    });
  }

  // The row's folder with its files; {ADDR}, {PORT}, {CA} (the CA's PEM) and
  // {TA} (the static key) in `body` are filled in.
  static std::string WriteFiles(const ovpnharness::Server& server, const std::string& name,
                                std::string body) {
    const fs::path dir = fs::path(server.Get("STATE")) / ("provider-" + name);
    fs::create_directories(dir);
    auto slurp = [](const fs::path& p) {
      std::ifstream in(p, std::ios::binary);
      return std::string((std::istreambuf_iterator<char>(in)), {});
    };
    const std::string ca = slurp(server.Get("CA"));
    const std::string ta = slurp(fs::path(server.Get("STATE")) / "pki" / "ta.key");
    const std::pair<std::string, std::string> fill[] = {{"{ADDR}", server.Get("SERVER_ADDR")},
                                                        {"{PORT}", server.Get("PORT")},
                                                        {"{CA}", ca},
                                                        {"{TA}", ta}};
    for (const auto& [key, value] : fill) {
      for (size_t at; (at = body.find(key)) != std::string::npos;)
        body.replace(at, key.size(), value);
    }
    std::ofstream(dir / "client.ovpn", std::ios::binary) << body;
    std::ofstream(dir / "auth.txt") << server.Get("USERNAME") << "\n"
                                    << server.Get("PASSWORD") << "\n";
    std::ofstream(dir / "ca.crt", std::ios::binary) << ca;
    std::ofstream(dir / "ta.key", std::ios::binary) << ta;
    return (dir / "client.ovpn").string();
  }

  std::string text_;
};

TEST_F(ProviderFilesE2ETest, ConnectAndFetch) {
  // The provider bundle of many years: a server with tls-auth and AES-256-CBC
  // that compresses with LZO (comp-lzo, allowed), files with ca.crt and
  // ta.key.
  ovpnharness::Options classic;
  classic.cipher = "AES-256-CBC";
  classic.tlsAuth = "0";
  classic.compress = "comp-lzo";
  // A 2.6 server: CHACHA20-POLY1305 its only cipher, compress lz4-v2 pushed,
  // a certificate of neither server type.
  ovpnharness::Options modern;
  modern.cipher = "CHACHA20-POLY1305";
  modern.compress = "lz4-v2";
  modern.serverCert = "server-noeku";

  const std::string inlineCA = "<ca>\n{CA}</ca>\n";
  const std::string inlineTLSAuth = "key-direction 1\n<tls-auth>\n{TA}</tls-auth>\n";
  const std::string compressed = "the server compresses packets";
  const std::string cbc = "data channel: cipher AES-256-CBC";
  struct Row {
    const char* name;
    const ovpnharness::Options* server;
    std::string file;
    std::vector<std::string> wantLog;  // in the core's diagnostics
    std::string refused;               // in the "failed" event's message: the row must not connect
  } rows[] = {
      {"ca_and_ta_key_files_bare_comp_lzo",
       &classic,
       "client\ndev tun\nproto udp\nremote {ADDR} {PORT}\nresolv-retry infinite\nnobind\n"
       "ca ca.crt\ntls-auth ta.key 1\ncipher AES-256-CBC\nauth SHA256\ncomp-lzo\n"
       "auth-user-pass auth.txt\nverb 3\n",
       {compressed, cbc}},
      {"inline_markers_over_tcp_data_ciphers",
       &classic,
       "client\nproto tcp-client\nremote {ADDR} {PORT}\nca [inline]\ntls-auth [inline] 1\n"
       "data-ciphers AES-256-GCM:AES-256-CBC\nauth SHA256\ncomp-lzo yes\nauth-user-pass auth.txt\n"
       "<ca>\n{CA}</ca>\n<tls-auth>\n{TA}</tls-auth>\n",
       {compressed, cbc}},
      // With the lines the app adds after a CBC cipher.
      {"remote_without_port_ns_cert_type_quoted_data_ciphers",
       &classic,
       "client\nproto udp\nremote {ADDR}\nport {PORT}\nns-cert-type server\nauth SHA256\n"
       "cipher AES-256-CBC\n    data-ciphers 'AES-256-CBC'\n    data-ciphers-fallback "
       "'AES-256-CBC'\n"
       "comp-lzo adaptive\nauth-user-pass auth.txt\n" +
           inlineCA + inlineTLSAuth,
       {compressed, cbc}},
      {"no_cipher_line_chacha20_only_lz4_v2_pushed",
       &modern,
       "client\nproto udp\nremote {ADDR} {PORT}\nauth-user-pass auth.txt\n" + inlineCA,
       {compressed, "data channel: cipher CHACHA20-POLY1305, compression framing lz4-v2"}},
      {"ns_cert_type_refuses_a_certificate_without_it",
       &modern,
       "client\nproto tcp\nremote {ADDR} {PORT}\nns-cert-type server\nauth-user-pass auth.txt\n" +
           inlineCA,
       {},
       "is not a TLS server's certificate (ns-cert-type server)"},
  };
  std::map<const ovpnharness::Options*, std::future<Ready>> preparing;
  for (const auto& row : rows) {
    if (!preparing.count(row.server)) preparing[row.server] = Prepare(*row.server);
  }
  Ready serving;
  const ovpnharness::Options* current = nullptr;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.server != current) {
      current = row.server;
      if (serving.server) serving.server->Down();
      serving = preparing[row.server].get();
      ASSERT_TRUE(serving.server) << serving.err;
    }
    CoreProcess core(WriteFiles(*serving.server, row.name, row.file));
    if (!row.refused.empty()) {
      auto code = core.Wait(60s);
      ASSERT_TRUE(code) << "still running";
      EXPECT_EQ(*code, 1);
      auto failed = core.WaitState("failed", 0s);
      ASSERT_TRUE(failed) << core.Stderr();
      EXPECT_NE(core.Events()[*failed].value("msg", "").find(row.refused), std::string::npos)
          << core.Events()[*failed].dump();
      continue;
    }
    ASSERT_TRUE(core.WaitState("connected", 60s)) << core.Stderr();
    std::string body;
    const int rc = run("curl -sS --max-time 30 --socks5-hostname " + core.ProxyAddr() + " http://" +
                           kFileHost + "/text.txt 2>/dev/null",
                       &body);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(sha256Hex(body), sha256Hex(text_)) << core.Stderr();
    for (const auto& line : row.wantLog) {
      EXPECT_NE(core.Stderr().find(line), std::string::npos) << line << "\n" << core.Stderr();
    }
  }
}

// The core in a client namespace of its own, joined to the server's by the
// veth pair whose addresses, routes and link the test changes under it.
class RoamingE2ETest : public E2EServer {
 protected:
  ovpnharness::Options ServerOptions() const override {
    ovpnharness::Options o;
    o.proto = "udp";
    o.pushDns = {kServiceAddr};
    o.clientNetns = true;
    return o;
  }
  void SetUp() override {
    E2EServer::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // About 8 s at the slow server's pace.
    StartServices({kFileHost, kHealthHost}, 1024 * 1024);
    std::ofstream(dir_ / "small.txt") << "small\n";
    curlIn_ = "ip netns exec " + server_->Get("CLIENT_NETNS") + " ";
  }

  CoreProcess* StartCore() {
    core_ = std::make_unique<CoreProcess>(server_->Get("CONFIG"), "", server_->ClientCommand({}));
    return core_.get();
  }
  // `ip` on the client's side; true when it succeeded.
  bool clientIp(const std::string& args) {
    std::string out;
    const int rc = run("ip -n " + server_->Get("CLIENT_NETNS") + " " + args + " 2>&1", &out);
    if (rc != 0) ADD_FAILURE() << "ip " << args << ": " << out;
    return rc == 0;
  }
  std::string serverLog() const {
    std::ifstream f(fs::path(server_->Get("STATE")) / "server-udp.log");
    return std::string((std::istreambuf_iterator<char>(f)), {});
  }
  // One short request through the core from the client's namespace; its
  // body, or the curl error.
  std::string fetchSmall(const std::string& proxyArgs, const std::string& target, int maxSeconds) {
    std::string out;
    const int rc = run(curlIn_ + "curl -sS --max-time " + std::to_string(maxSeconds) + " " +
                           proxyArgs + " " + target + " 2>&1",
                       &out);
    return rc == 0 ? out : "curl exit " + std::to_string(rc) + ": " + out;
  }

  std::unique_ptr<CoreProcess> core_;
};

std::string millis(Clock::duration d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) + " ms";
}

// The client's address changes under a download (the old one goes, another
// comes with new routes): the session goes on from a new socket without a
// new handshake, the server follows it there, and the download finishes
// intact after a short pause.
TEST_F(RoamingE2ETest, AddressChangeUnderADownload) {
  CoreProcess& core = *StartCore();
  ASSERT_TRUE(core.WaitState("connected", 90s)) << core.Stderr();
  const fs::path got = fs::path(server_->Get("STATE")) / "roam-download.bin";
  auto download = std::async(std::launch::async, [&] {
    return run(curlIn_ + "curl -sS --max-time 60 --socks5-hostname " + core.ProxyAddr() + " " +
               url(":8080") + " -o " + got.string() + " 2>&1");
  });
  // When the file grew, sampled every 20 ms.
  std::vector<Clock::time_point> grew;
  uintmax_t size = 0;
  auto sample = [&] {
    std::error_code ec;
    const uintmax_t now = fs::file_size(got, ec);
    if (!ec && now > size) {
      size = now;
      grew.push_back(Clock::now());
    }
    return download.wait_for(20ms) != std::future_status::ready;
  };
  const auto start = Clock::now();
  while (size < 256 * 1024 && Clock::now() - start < 20s && sample()) {
  }
  ASSERT_GE(size, 256u * 1024) << core.Stderr();

  const std::string dev = server_->Get("VETH_HOST"), alt = server_->Get("CLIENT_ADDR_ALT"),
                    serverAddr = server_->Get("SERVER_ADDR");
  const auto roamAt = Clock::now();
  const size_t before = grew.size();
  ASSERT_TRUE(clientIp("addr del " + server_->Get("CLIENT_ADDR") + "/30 dev " + dev));
  ASSERT_TRUE(clientIp("addr add " + alt + "/30 dev " + dev));
  ASSERT_TRUE(clientIp("route add " + serverAddr + "/32 dev " + dev));
  ASSERT_TRUE(clientIp("route add default via " + serverAddr));
  while (Clock::now() - start < 60s && sample()) {
  }
  ASSERT_EQ(download.get(), 0) << core.Stderr();
  std::ifstream f(got, std::ios::binary);
  EXPECT_EQ(sha256Hex(std::string((std::istreambuf_iterator<char>(f)), {})), sum_);

  // The longest time without a byte from the moment the address went.
  Clock::duration gap{};
  for (size_t i = before; i < grew.size(); ++i) {
    gap = std::max(gap, grew[i] - (i == before ? roamAt : grew[i - 1]));
  }
  std::cout << "[ figures  ] roam: longest pause in the download " << millis(gap) << "\n";
  EXPECT_LT(gap, 2s);
  EXPECT_EQ(core.StateLog(), (std::vector<std::string>{"connecting", "listening", "connected"}));
  EXPECT_NE(core.Stderr().find("network change: the session goes on from " + alt + ":"),
            std::string::npos)
      << core.Stderr();
  const std::string log = serverLog();
  EXPECT_NE(log.find("to [AF_INET]" + alt + ":"), std::string::npos) << "no float in " << log;
  size_t handshakes = 0;
  for (size_t at = 0; (at = log.find("Peer Connection Initiated", at)) != std::string::npos; ++at) {
    handshakes++;
  }
  EXPECT_EQ(handshakes, 1u);
}

// The link goes down for 8 s: requests made meanwhile through the proxy wait
// and are carried once it is back, through the tunnel only: the origin,
// which the client's namespace could reach directly too, sees the tunnel's
// address alone.
TEST_F(RoamingE2ETest, LinkDownEightSecondsHoldsNewRequests) {
  const fs::path originLog = fs::path(server_->Get("STATE")) / "origin.log";
  server_->Spawn({"sh", "-c",
                  "exec python3 -m http.server --bind " + std::string(kServiceAddr) +
                      " --directory " + dir_.string() + " 81 2>>" + originLog.string()});
  for (int i = 0; i < 100 && server_->Exec({"sh", "-c", "ss -ltn | grep -q ':81 '"}) != 0; i++) {
    std::this_thread::sleep_for(50ms);
  }
  // The way around the tunnel is open.
  EXPECT_EQ(fetchSmall("", std::string("http://") + kServiceAddr + ":81/small.txt", 5), "small\n");

  CoreProcess& core = *StartCore();
  ASSERT_TRUE(core.WaitState("connected", 90s)) << core.Stderr();
  const std::string proxy = core.ProxyAddr();
  const std::string byName = std::string("http://") + kFileHost + ":81/small.txt";
  const std::string byAddress = std::string("http://") + kServiceAddr + ":81/small.txt";
  ASSERT_EQ(fetchSmall("--socks5-hostname " + proxy, byName, 10), "small\n");
  std::ofstream(originLog, std::ios::trunc).close();

  const std::string dev = server_->Get("VETH_HOST");
  ASSERT_TRUE(clientIp("link set " + dev + " down"));
  const auto downAt = Clock::now();
  std::vector<std::future<std::string>> held;
  auto request = [&](const std::string& args, const std::string& target) {
    held.push_back(std::async(std::launch::async,
                              [this, args, target] { return fetchSmall(args, target, 30); }));
  };
  for (auto at : {1s, 5s}) {
    std::this_thread::sleep_until(downAt + at);
    request("--socks5-hostname " + proxy, byName);
    request("--proxy http://" + proxy, byAddress);
    request("--proxytunnel --proxy http://" + proxy, byName);
  }
  std::this_thread::sleep_until(downAt + 8s);
  ASSERT_TRUE(clientIp("link set " + dev + " up"));
  const auto upAt = Clock::now();
  ASSERT_TRUE(clientIp("route add default via " + server_->Get("SERVER_ADDR")));
  for (auto& h : held) EXPECT_EQ(h.get(), "small\n") << core.Stderr();
  std::cout << "[ figures  ] link down 8 s: requests of the gap done "
            << millis(Clock::now() - upAt) << " after the link came back\n";

  std::ifstream in(originLog);
  std::string line;
  size_t requests = 0;
  while (std::getline(in, line)) {
    if (line.find("GET /small.txt") == std::string::npos) continue;
    requests++;
    EXPECT_EQ(line.rfind("10.8.0.", 0), 0u) << "not through the tunnel: " << line;
  }
  EXPECT_EQ(requests, held.size());
  EXPECT_EQ(core.StateLog(), (std::vector<std::string>{"connecting", "listening", "connected"}));
}

// A server that pushes "keepalive 1 2" and drops a client silent for 4 s.
class FreezeE2ETest : public E2EServer {
 protected:
  ovpnharness::Options ServerOptions() const override {
    ovpnharness::Options o;
    o.proto = "udp";
    o.pushDns = {kServiceAddr};
    o.keepalive = "1 2";
    return o;
  }
  void SetUp() override {
    E2EServer::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    StartServices({kFileHost, kHealthHost}, 256 * 1024);
  }
};

// The core stopped past the server's timeout (a frozen process, a suspended
// laptop) answers again within seconds of going on: it sees that it slept
// and checks the server at once, and a request made meanwhile waits for the
// new session.
TEST_F(FreezeE2ETest, StoppedPastPingRestartAnswersWithinSeconds) {
  CoreProcess core(server_->Get("CONFIG"));
  ASSERT_TRUE(core.WaitState("connected", 90s)) << core.Stderr();
  ASSERT_EQ(fetch("--socks5-hostname " + core.ProxyAddr()), sum_);
  ASSERT_EQ(kill(core.Pid(), SIGSTOP), 0);
  std::this_thread::sleep_for(5s);
  ASSERT_EQ(kill(core.Pid(), SIGCONT), 0);
  const auto contAt = Clock::now();
  EXPECT_EQ(fetch("--socks5-hostname " + core.ProxyAddr(), "", 15), sum_) << core.Stderr();
  const auto took = Clock::now() - contAt;
  std::cout << "[ figures  ] freeze: a request after SIGCONT done in " << millis(took) << "\n";
  EXPECT_LT(took, 5s) << core.Stderr();
  std::ifstream f(fs::path(server_->Get("STATE")) / "server-udp.log");
  EXPECT_NE(std::string((std::istreambuf_iterator<char>(f)), {}).find("Inactivity timeout"),
            std::string::npos)
      << "the server did not drop the stopped client";
}

}  // namespace
