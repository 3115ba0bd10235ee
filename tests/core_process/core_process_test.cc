// The core as its parent sees it: a process with a command line, exit
// codes, event lines on stdout and a stdin whose end stops it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "core/testing/scoped_env.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A child process with pipes on its three standard streams.
class Proc {
 public:
  // The parent keeps the write end of stdin and the read ends of stdout and stderr. A program that
  // cannot be started shows up as exit code 127 from Wait.
  Proc(const std::string& bin, const std::vector<std::string>& args,
       const std::string& fakeMode = "") {
    int in[2], out[2], err[2];
    EXPECT_EQ(::pipe(in), 0);
    EXPECT_EQ(::pipe(out), 0);
    EXPECT_EQ(::pipe(err), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      // The child must drop its copy of in[1] too: while it held a write end of its own stdin,
      // closing the parent's end would not bring end of file.
      for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) ::close(fd);
      if (!fakeMode.empty()) ::setenv("VELMORA_FAKE_SESSION", fakeMode.c_str(), 1);
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(bin.c_str()));
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(bin.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    // The child's ends are closed in the parent by now; a write end left open here would keep fill
    // from seeing end of file after the child exits.
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
  }
  ~Proc() {
    // Once Wait has reaped the child its pid may belong to another process, so a recorded code_
    // holds back the signal.
    if (pid_ > 0 && !code_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    CloseStdin();
    ::close(out_);
    ::close(err_);
  }

  void CloseStdin() {
    // in_ goes back to -1 so that the destructor's own call does not close a descriptor number
    // that has since been reused.
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }

  // The next stdout line (with its line feed), or nullopt after `limit`.
  std::optional<std::string> Line(std::chrono::milliseconds limit = 5000ms) {
    // One deadline covers the reads a line may need. Bytes after the line feed stay in outBuf_ for
    // the next call: if "a\nb\nc" arrives at once, two calls return "a\n" and "b\n", and c waits
    // for its line feed. End of file also gives nullopt, with the partial line kept.
    auto deadline = Clock::now() + limit;
    for (;;) {
      if (size_t nl = outBuf_.find('\n'); nl != std::string::npos) {
        std::string line = outBuf_.substr(0, nl + 1);
        outBuf_.erase(0, nl + 1);
        return line;
      }
      if (!fill(out_, outBuf_, deadline)) return std::nullopt;
    }
  }

  // The next line that is not a "bytes" tick.
  std::optional<std::string> StateLine(std::chrono::milliseconds limit = 5000ms) {
    auto deadline = Clock::now() + limit;
    for (;;) {
      // Skipped ticks use up the same limit, so a steady stream of them cannot keep this waiting.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left <= 0ms) return std::nullopt;
      auto l = Line(left);
      if (!l || l->find("\"event\":\"bytes\"") == std::string::npos) return l;
    }
  }

  // Waits for exit; the rest of stdout and stderr are kept.
  std::optional<int> Wait(std::chrono::milliseconds limit = 5000ms) {
    auto deadline = Clock::now() + limit;
    // Polls instead of blocking so the limit can be kept. On a timeout code_ stays empty, and the
    // destructor then kills the child.
    while (Clock::now() < deadline) {
      int status = 0;
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        // Death by a signal is folded into the same number as in a shell: SIGKILL, 9, gives 137,
        // which cannot pass for the 0, 1 or 2 the tests expect.
        code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        // What the child wrote before exiting is still in the pipes. Reading goes on to end of
        // file, or until 200 ms pass with nothing new if some other process still holds a write
        // end.
        while (fill(out_, outBuf_, Clock::now() + 200ms)) {
        }
        while (fill(err_, errBuf_, Clock::now() + 200ms)) {
        }
        return code_;
      }
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }

  const std::string& RestOfStdout() const { return outBuf_; }
  const std::string& Stderr() const { return errBuf_; }

 private:
  // Does a single poll and read, and returns true just when bytes were added. Timeout, error and
  // end of file give the same false, so callers cannot tell them apart.
  static bool fill(int fd, std::string& buf, Clock::time_point deadline) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char tmp[4096];
    ssize_t n = ::read(fd, tmp, sizeof tmp);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string outBuf_, errBuf_;
  std::optional<int> code_;
};

const std::string kConnecting = "{\"event\":\"state\",\"msg\":\"\",\"state\":\"connecting\"}\n";
const std::string kConnected = "{\"event\":\"state\",\"msg\":\"\",\"state\":\"connected\"}\n";

TEST(CoreProcess, CommandLineExitCodes) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int code;
    std::string stderrHas;
  };
  const std::vector<Case> cases = {
      {"no -config", {}, 2, "missing -config\n"},
      {"empty -config", {"-config", ""}, 2, "missing -config\n"},
      {"empty -config with equals", {"-config="}, 2, "missing -config\n"},
      {"-h", {"-h"}, 0, "本地代理监听地址 (default \"127.0.0.1:0\")"},
      {"-help", {"-help"}, 0, "OpenVPN 配置文件"},
      {"unknown flag",
       {"-config", "x.ovpn", "-bogus", "1"},
       2,
       "flag provided but not defined: -bogus"},
      {"flag without value", {"-listen"}, 2, "flag needs an argument: -listen"},
  };
  for (const auto& c : cases) {
    Proc p(VELMORA_CORE_BIN, c.args);
    auto code = p.Wait();
    ASSERT_TRUE(code.has_value()) << c.name;
    EXPECT_EQ(*code, c.code) << c.name;
    EXPECT_EQ(p.RestOfStdout(), "") << c.name;  // no event at all
    EXPECT_NE(p.Stderr().find(c.stderrHas), std::string::npos) << c.name << ": " << p.Stderr();
  }
}

// The tests' timers: a value the core cannot read ends it before anything
// starts, rather than running with timers nobody asked for.
TEST(CoreProcess, MalformedTestTimersExitTwo) {
  // Must be set before Proc is built, as the child takes its environment at the fork. The whole of
  // stderr is compared below, so a complaint about health=1s would fail the test as well.
  testing_support::ScopedEnv timers("VELMORA_CORE_TIMERS", "health=1s,backoff=soon");
  Proc p(VELMORA_CORE_BIN, {"-config", "x.ovpn"});
  EXPECT_EQ(p.Wait(), 2);
  EXPECT_EQ(p.RestOfStdout(), "");
  EXPECT_EQ(p.Stderr(), "bad VELMORA_CORE_TIMERS item \"backoff=soon\"\n");
}

TEST(CoreProcess, FirstAttemptFailureReportsFailedAndExitsOne) {
  // The runner cuts off the first five characters, "fail:", so later colons stay in the text. The
  // <&> at the end checks that these characters reach the JSON line in escaped form.
  Proc p(VELMORA_FAKE_CORE_BIN, {"-config", "x.ovpn"},
         "fail:dial tcp 192.0.2.1:1194: i/o timeout <&>");
  EXPECT_EQ(p.StateLine(), kConnecting);
  EXPECT_EQ(
      p.StateLine(),
      "{\"event\":\"state\",\"msg\":\"dial tcp 192.0.2.1:1194: i/o timeout \\u003c\\u0026\\u003e\","
      "\"state\":\"failed\"}\n");
  EXPECT_EQ(p.Wait(), 1);
}

// Retrying cannot mend the file: exit 2 with its text, no event after
// "connecting".
TEST(CoreProcess, UnusableConfigurationExitsTwo) {
  Proc p(VELMORA_FAKE_CORE_BIN, {"-config", "x.ovpn"},
         "badconfig:cannot parse config file: bad line");
  EXPECT_EQ(p.StateLine(), kConnecting);
  EXPECT_EQ(p.Wait(), 2);
  // StateLine has already taken the "connecting" line, so a state event found here would be a
  // second one.
  EXPECT_EQ(p.RestOfStdout().find("\"state\""), std::string::npos) << p.RestOfStdout();
  EXPECT_NE(p.Stderr().find("cannot parse config file: bad line\n"), std::string::npos)
      << p.Stderr();
}

TEST(CoreProcess, BusyPortIsTheOnlyLine) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(s, 1), 0);
  socklen_t len = sizeof sa;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len);
  std::string addr = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));

  // The test's socket stays open until Wait returns, so the core cannot bind the same address.
  // Mode "up" would let a session succeed, which leaves the listener as the cause of the failure.
  Proc p(VELMORA_FAKE_CORE_BIN, {"-config", "x.ovpn", "-listen", addr}, "up");
  auto code = p.Wait();
  ::close(s);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 1);
  const std::string& out = p.RestOfStdout();
  const std::string prefix = "{\"event\":\"state\",\"msg\":\"listen: ";
  // rfind from position 0 tests for a prefix. The last 18 characters are the state field with its
  // brace and line feed; the error text between the two is left open.
  EXPECT_EQ(out.rfind(prefix, 0), 0u) << out;
  EXPECT_EQ(out.substr(out.size() - 18), "\"state\":\"failed\"}\n") << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
}

std::string curl(const std::string& args) {
  // The arguments go through the shell, so callers quote their own. --noproxy overrides a no_proxy
  // setting in the environment that could send loopback requests past the proxy under test. A
  // failed transfer shows as missing output.
  std::string cmd = "curl -sS --max-time 10 --noproxy '' " + args + " 2>/dev/null";
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  pclose(f);
  return out;
}

// The whole happy path: events in order, the proxy serving through the
// session's network, "bytes" ticks, and stdin's end stopping the process.
TEST(CoreProcess, SessionUpServesTheProxyAndStdinEndStops) {
  httplib::Server origin;
  origin.Get("/hi", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("hi there", "text/plain");
  });
  int port = origin.bind_to_any_port("127.0.0.1");
  std::thread srv([&] { origin.listen_after_bind(); });

  Proc p(VELMORA_FAKE_CORE_BIN, {"-config", "x.ovpn"}, "up");
  EXPECT_EQ(p.StateLine(), kConnecting);
  auto listening = p.StateLine();
  ASSERT_TRUE(listening.has_value());
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      *listening, m, std::regex(R"re(\{"addr":"127\.0\.0\.1:(\d+)","event":"listening"\}\n)re")))
      << *listening;
  std::string proxyAddr = "127.0.0.1:" + m[1].str();
  EXPECT_NE(m[1].str(), "0");
  EXPECT_EQ(p.StateLine(), kConnected);

  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/hi";
  EXPECT_EQ(curl("--socks5-hostname " + proxyAddr + " " + url), "hi there");
  EXPECT_EQ(curl("--proxy http://" + proxyAddr + " " + url), "hi there");

  // Line rather than StateLine, which would throw the tick away.
  auto tick = p.Line(3000ms);
  ASSERT_TRUE(tick.has_value());
  EXPECT_TRUE(
      std::regex_match(*tick, std::regex(R"re(\{"event":"bytes","in":\d+,"out":\d+\}\n)re")))
      << *tick;

  p.CloseStdin();
  EXPECT_EQ(p.Wait(3000ms), 0);  // within moments, whatever is running
  origin.stop();
  srv.join();
}

TEST(CoreProcess, StdinEndStopsEvenAStuckSession) {
  // Mode "hang" never looks at the stop request, so exit code 0 shows that the core does not wait
  // for the session to return.
  Proc p(VELMORA_FAKE_CORE_BIN, {"-config", "x.ovpn"}, "hang");
  EXPECT_EQ(p.StateLine(), kConnecting);
  p.CloseStdin();
  EXPECT_EQ(p.Wait(3000ms), 0);
}

// A dropped session: "reconnecting" with the reason, then "connected" again
// without a second "listening". A request made during the 2 s back-off
// waits for the next session and is carried by it; with a hold shorter than
// the back-off it is refused once the hold is over (SOCKS5 reply 05, a 502
// to CONNECT).
TEST(CoreProcess, DroppedSessionReconnectsAndHoldsRequestsMeanwhile) {
  httplib::Server origin;
  origin.Get("/hi", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("hi there", "text/plain");
  });
  const int port = origin.bind_to_any_port("127.0.0.1");
  std::thread srv([&] { origin.listen_after_bind(); });
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/hi";

  struct Case {
    const char* name;
    const char* timers;
    // curl prints the body and then the code from -w: "hi there 200" for a carried request, an
    // empty body and 502 for a refused CONNECT, and 000 when SOCKS5 fails before any HTTP reply.
    std::string wantConnect, wantSocks;
  } cases[] = {
      {"held until the next session", "", "hi there 200", "hi there 200"},
      {"refused after a short hold", "hold=500ms", " 502", " 000"},
  };
  // The new process for each case matters: the fake runner remembers its drop in a static, so just
  // the first session of a process drops.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::ScopedEnv timers("VELMORA_CORE_TIMERS", c.timers);
    Proc p(VELMORA_FAKE_CORE_BIN, {"-config", "x.ovpn"}, "drop");
    EXPECT_EQ(p.StateLine(), kConnecting);
    auto listening = p.StateLine();
    ASSERT_TRUE(listening.has_value());
    std::smatch m;
    ASSERT_TRUE(std::regex_match(
        *listening, m, std::regex(R"re(\{"addr":"(127\.0\.0\.1:\d+)","event":"listening"\}\n)re")));
    const std::string proxy = m[1].str();
    EXPECT_EQ(p.StateLine(), kConnected);
    EXPECT_EQ(p.StateLine(),
              "{\"event\":\"state\",\"msg\":\"tunnel read: EOF\",\"state\":\"reconnecting\"}\n");

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(curl("-w ' %{http_connect}' -p --proxy http://" + proxy + " " + url), c.wantConnect);
    // Both cases satisfy the 500 ms: the short hold lasts that long, the 2 s back-off longer. Two
    // short holds in a row take about a second, so the SOCKS5 request below still falls inside the
    // back-off.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 500ms) << "not held";
    EXPECT_EQ(curl("-w ' %{http_code}' --socks5 " + proxy + " " + url), c.wantSocks);

    EXPECT_EQ(p.StateLine(4000ms), kConnected);  // no second "listening"
    p.CloseStdin();
    EXPECT_EQ(p.Wait(3000ms), 0);
  }
  origin.stop();
  srv.join();
}

}  // namespace
