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

// The core as a child process: its events are collected as they come.
class CoreProcess {
 public:
  explicit CoreProcess(const std::string& config) {
    std::vector<std::string> argv = coreCommand();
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
      execv(cargv[0], cargv.data());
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

// A server namespace with a DNS server (dnsmasq) that knows `names` (each
// pointing at the service address), a plain HTTP server on port 80 and one
// that sends slowly (about 128 KiB/s) on port 8080, both serving the same
// random file.
class E2EServer : public ovpnharness::ServerTest {
 protected:
  void StartServices(const std::vector<std::string>& names,
                     size_t fileSize = 3 * 1024 * 1024 + 123) {
    const std::string svc = server_->Get("SERVICE_ADDR");
    ASSERT_EQ(svc, kServiceAddr);
    dir_ = fs::path(server_->Get("STATE")) / "e2e-www";
    fs::create_directories(dir_);
    std::mt19937_64 rng(42);
    content_.resize(fileSize);
    for (auto& c : content_) c = static_cast<char>(rng());
    std::ofstream(dir_ / "blob.bin", std::ios::binary) << content_;
    sum_ = sha256Hex(content_);

    std::vector<std::string> dns = {
        "dnsmasq",    "--no-daemon",       "--no-resolv",
        "--no-hosts", "--bind-interfaces", "--listen-address=" + svc,
        "--port=53",  "--user=root",       "--pid-file=" + (dir_ / "dnsmasq.pid").string()};
    for (const auto& n : names) dns.push_back("--address=/" + n + "/" + svc);
    server_->Spawn(dns);
    server_->Spawn(
        {"python3", "-m", "http.server", "--bind", svc, "--directory", dir_.string(), "80"});
    std::ofstream(dir_ / "slow.py") << R"(import http.server, sys, time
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
    server_->Spawn({"python3", (dir_ / "slow.py").string(), (dir_ / "blob.bin").string(), svc});
    // All listening before the core starts.
    for (int i = 0; i < 100; i++) {
      if (server_->Exec({"sh", "-c",
                         "ss -ltn | grep -q ':80 ' && ss -ltn | grep -q ':8080 ' && ss -lun | grep "
                         "-q ':53 '"}) == 0) {
        break;
      }
      std::this_thread::sleep_for(50ms);
    }
  }

  std::string url(const char* port = "") const {
    return std::string("http://") + kFileHost + port + "/blob.bin";
  }

  // Fetches the file through the core; returns the checksum or "".
  std::string fetch(const std::string& proxyArgs, const char* port = "", int maxSeconds = 30) {
    std::string out;
    int rc = run("curl -sS --max-time " + std::to_string(maxSeconds) + " " + proxyArgs + " " +
                     url(port) + " 2>/dev/null",
                 &out);
    if (rc != 0) return "curl exit " + std::to_string(rc);
    return sha256Hex(out);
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
    return o;
  }

  void SetUp() override {
    E2EServer::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    StartServices({kFileHost, kHealthHost});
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

TEST_P(CoreE2ETest, ServerRestartReconnectsOnTheSameListener) {
  CoreProcess core(server_->Get("CONFIG"));
  ASSERT_TRUE(core.WaitState("connected", 90s)) << core.Stderr();
  const std::string proxy = core.ProxyAddr();

  ASSERT_TRUE(server_->StopServer(GetParam()));
  auto rec = core.WaitState("reconnecting", 90s);
  ASSERT_TRUE(rec) << core.Stderr();
  EXPECT_NE(core.Events()[*rec].value("msg", ""), "");

  // While the tunnel is down the proxy refuses at once.
  std::string out;
  run("curl -s -o /dev/null -w '%{http_code}' --max-time 10 --proxy http://" + proxy + " " + url(),
      &out);
  EXPECT_EQ(out, "502");
  int rc =
      run("curl -sS --max-time 10 --socks5-hostname " + proxy + " " + url() + " -o /dev/null 2>&1",
          &out);
  EXPECT_NE(rc, 0);
  EXPECT_NE(out.find("(5)"), std::string::npos) << out;  // SOCKS5 reply 05

  ASSERT_TRUE(server_->StartServer(GetParam()));
  ASSERT_TRUE(core.WaitState("connected", 120s, *rec)) << core.Stderr();
  EXPECT_EQ(core.ProxyAddr(), proxy);
  int listening = 0;
  for (const auto& e : core.Events()) listening += e["event"] == "listening";
  EXPECT_EQ(listening, 1);
  EXPECT_EQ(fetch("--socks5-hostname " + proxy), sum_);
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
// keys live 6 s, the old one is kept 3 s past the switch. A renegotiation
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
    o.renegSec = GetParam().byServer ? 6 : 0;
    o.tranWindow = 3;
    o.tlsAuth = GetParam().tlsAuth;
    o.tlsCrypt = GetParam().tlsCrypt;
    return o;
  }
  void SetUp() override {
    E2EServer::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    StartServices({kFileHost, kHealthHost}, 5 * 512 * 1024);
    std::ofstream(dir_ / "small.txt") << "small\n";
  }
};

TEST_P(RenegotiationE2ETest, DownloadCrossesRenegotiationsIntact) {
  const std::string config =
      GetParam().byServer ? server_->Get("CONFIG") : configWith("CONFIG", "reneg", "reneg-sec 6\n");
  CoreProcess core(config);
  ASSERT_TRUE(core.WaitState("connected", 90s)) << core.Stderr();
  // About 20 s at the slow server's pace: across three renegotiations and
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
    StartServices({kFileHost});  // no upstream: every other name is refused
  }
};

TEST_F(SplitDnsE2ETest, RefusedNamesKeepTheSessionSilenceEndsIt) {
  CoreProcess core(server_->Get("CONFIG"));
  ASSERT_TRUE(core.WaitState("connected", 90s)) << core.Stderr();
  EXPECT_EQ(fetch("--socks5-hostname " + core.ProxyAddr()), sum_);
  // Three minutes: nine health checks, each answered with a refusal.
  EXPECT_FALSE(core.WaitState("reconnecting", 180s)) << core.Stderr();
  EXPECT_EQ(fetch("--socks5-hostname " + core.ProxyAddr()), sum_);

  // The server stops answering altogether.
  const std::string pid = [&] {
    std::ifstream f(fs::path(server_->Get("STATE")) / "server-udp.pid");
    std::string p;
    f >> p;
    return p;
  }();
  ASSERT_FALSE(pid.empty());
  ASSERT_EQ(run("kill -STOP " + pid), 0);
  auto rec = core.WaitState("reconnecting", 120s);
  run("kill -CONT " + pid);
  ASSERT_TRUE(rec) << core.Stderr();
  EXPECT_EQ(core.Events()[*rec].value("msg", "").rfind("health check failed: ", 0), 0u)
      << core.Events()[*rec].dump();
}

}  // namespace
