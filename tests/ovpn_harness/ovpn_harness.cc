/*
 * Runs an external harness script that brings an OpenVPN server up and down for the tests.
 * ServerTest::SetUp skips the test when the script's check fails; otherwise Server::Start runs
 * "up" and keeps the KEY=VALUE lines it prints in env_, from which later calls take the state and
 * the network namespace. Script commands go through RunProcess under a time limit, while processes
 * from Spawn run on until Down stops them. Down is reached from both TearDown and the destructor,
 * and up_ keeps the script's "down" from running twice.
 */
#include "tests/ovpn_harness/ovpn_harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>

namespace ovpnharness {
namespace {

// Runs argv with stdout captured and a hard time limit; stderr is inherited
// so the harness's diagnostics land in the test log.
int RunProcess(const std::vector<std::string>& argv, std::string* output, int timeoutSeconds) {
  int fds[2];
  // Close-on-exec drops both pipe descriptors in the child; the dup2 copy on stdout does not
  // inherit the flag and survives.
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return -1;
  }
  if (pid == 0) {
    // A process group of its own lets the kill(-pid) at the deadline reach what the command
    // started as well.
    setpgid(0, 0);
    dup2(fds[1], STDOUT_FILENO);
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, STDIN_FILENO);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  // With its own write end open the parent would never read end of file.
  close(fds[1]);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  std::string out;
  bool open = true;
  int status = 0;
  bool exited = false;
  // Ends normally once the child is reaped and stdout has reached end of file. A descendant that
  // keeps stdout open holds the loop until the deadline, which gives -1 even though the command
  // itself had exited.
  while (true) {
    if (open) {
      pollfd p{fds[0], POLLIN, 0};
      if (poll(&p, 1, 100) > 0) {
        char buf[4096];
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n > 0) {
          out.append(buf, static_cast<size_t>(n));
        } else if (n == 0 || (n < 0 && errno != EINTR)) {
          open = false;
        }
      }
    } else {
      usleep(20 * 1000);
    }
    if (!exited && waitpid(pid, &status, WNOHANG) == pid) exited = true;
    if (exited && !open) break;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(-pid, SIGKILL);
      if (!exited) waitpid(pid, &status, 0);
      close(fds[0]);
      if (output) *output = out;
      return -1;
    }
  }
  close(fds[0]);
  if (output) *output = out;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Splits at the first equals sign, so A=b=c gives A the value b=c. Lines without one or starting
// with # are passed over, and a repeated key keeps its last value.
std::map<std::string, std::string> ParseEnv(const std::string& text) {
  std::map<std::string, std::string> env;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq == std::string::npos || line.empty() || line[0] == '#') continue;
    env[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return env;
}

}  // namespace

std::string ScriptPath() {
  if (const char* p = std::getenv("OVPN_HARNESS")) return p;
  return OVPN_HARNESS_SCRIPT;
}

std::string Unavailable() {
  std::string out;
  int rc = RunProcess({ScriptPath(), "check"}, &out, 30);
  if (rc == 0) return "";
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out.empty() ? "ovpn-harness check failed" : out;
}

std::unique_ptr<Server> Server::Start(const Options& options, std::string* err) {
  std::unique_ptr<Server> s(new Server());
  s->options_ = options;
  std::vector<std::string> args = {"up",         "--proto",      options.proto,
                                   "--cipher",   options.cipher, "--auth",
                                   options.auth, "--owner-pid",  std::to_string(getpid())};
  if (!options.compress.empty()) {
    args.push_back("--compress");
    args.push_back(options.compress);
  }
  for (const auto& d : options.pushDns) {
    args.push_back("--push-dns");
    args.push_back(d);
  }
  // Zero is passed on here and for tranWindow, and a negative value leaves the flag out;
  // exitNotify is left out at zero too.
  if (options.renegSec >= 0) {
    args.push_back("--reneg-sec");
    args.push_back(std::to_string(options.renegSec));
  }
  if (!options.tlsAuth.empty()) {
    args.push_back("--tls-auth");
    args.push_back(options.tlsAuth);
  }
  if (options.tlsCrypt) args.push_back("--tls-crypt");
  if (!options.keepalive.empty()) {
    args.push_back("--keepalive");
    args.push_back(options.keepalive);
  }
  if (options.exitNotify > 0) {
    args.push_back("--exit-notify");
    args.push_back(std::to_string(options.exitNotify));
  }
  if (!options.serverCert.empty()) {
    args.push_back("--server-cert");
    args.push_back(options.serverCert);
  }
  if (options.clientNetns) args.push_back("--client-netns");
  if (options.tranWindow >= 0) {
    args.push_back("--tran-window");
    args.push_back(std::to_string(options.tranWindow));
  }
  if (options.ipv6) args.push_back("--ipv6");
  std::string out;
  if (!s->Run(args, &out, err, 90)) return nullptr;
  s->env_ = ParseEnv(out);
  // Down and the server commands need STATE, so an "up" without it counts as failed. up_ is still
  // false here, so the destructor runs no "down" command.
  if (s->Get("STATE").empty() || s->Get("CONFIG").empty()) {
    if (err) *err = "ovpn-harness up printed no state";
    return nullptr;
  }
  s->up_ = true;
  return s;
}

Server::~Server() { Down(); }

std::string Server::Get(const std::string& key) const {
  auto it = env_.find(key);
  return it == env_.end() ? std::string() : it->second;
}

bool Server::Run(const std::vector<std::string>& args, std::string* output, std::string* err,
                 int timeoutSeconds) const {
  std::vector<std::string> argv = {ScriptPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  int rc = RunProcess(argv, output, timeoutSeconds);
  if (rc != 0) {
    if (err) *err = "ovpn-harness " + args.front() + " failed (status " + std::to_string(rc) + ")";
    return false;
  }
  return true;
}

bool Server::Restart(const std::string& proto, int pauseSeconds, std::string* err) {
  // The limit grows with the pause: a pause of 5 allows 65 s.
  return Run({"restart", "--state", Get("STATE"), "--proto", proto, "--pause",
              std::to_string(pauseSeconds)},
             nullptr, err, 60 + pauseSeconds);
}

bool Server::StopServer(const std::string& proto, std::string* err) {
  return Run({"stop", "--state", Get("STATE"), "--proto", proto}, nullptr, err, 60);
}

bool Server::StartServer(const std::string& proto, std::string* err) {
  return Run({"start", "--state", Get("STATE"), "--proto", proto}, nullptr, err, 60);
}

int Server::Exec(const std::vector<std::string>& argv, std::string* output,
                 int timeoutSeconds) const {
  std::vector<std::string> full = {"ip", "netns", "exec", Get("NETNS")};
  full.insert(full.end(), argv.begin(), argv.end());
  return RunProcess(full, output, timeoutSeconds);
}

std::vector<std::string> Server::ClientCommand(const std::vector<std::string>& argv) const {
  std::vector<std::string> full = {"ip", "netns", "exec", Get("CLIENT_NETNS")};
  full.insert(full.end(), argv.begin(), argv.end());
  return full;
}

// Returns without waiting; the pid is kept for Down to signal and reap. The child leads its own
// group, and its exit status is 127 if ip cannot be run.
pid_t Server::Spawn(const std::vector<std::string>& argv) {
  if (argv.empty()) return -1;
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    setpgid(0, 0);
    std::vector<std::string> full = {"ip", "netns", "exec", Get("NETNS")};
    full.insert(full.end(), argv.begin(), argv.end());
    std::vector<char*> args;
    for (const auto& a : full) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  spawned_.push_back(pid);
  return pid;
}

void Server::Down() {
  for (pid_t pid : spawned_) {
    // The group may not exist yet if the child has not reached setpgid, so the pid is signalled as
    // well.
    kill(-pid, SIGTERM);
    kill(pid, SIGTERM);
  }
  for (pid_t pid : spawned_) {
    int status;
    // SIGTERM has gone to the whole list by now, so the processes wind down side by side. Up to 50
    // waits of 20 ms give one second before SIGKILL; once a child is reaped, the next waitpid
    // gives -1 and the kill is skipped.
    for (int i = 0; i < 50 && waitpid(pid, &status, WNOHANG) == 0; ++i) usleep(20 * 1000);
    if (waitpid(pid, &status, WNOHANG) == 0) {
      kill(-pid, SIGKILL);
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
  }
  spawned_.clear();
  if (!up_) return;
  // Cleared first, so a failed "down" is reported once and not tried again by the destructor.
  up_ = false;
  std::string err;
  if (!Run({"down", "--state", Get("STATE")}, nullptr, &err, 60)) {
    ADD_FAILURE() << err;
  }
}

void ServerTest::SetUp() {
  std::string why = Unavailable();
  if (!why.empty()) GTEST_SKIP() << "OpenVPN server harness unavailable: " << why;
  std::string err;
  server_ = Server::Start(ServerOptions(), &err);
  ASSERT_TRUE(server_) << err;
}

void ServerTest::TearDown() {
  // gtest calls TearDown after a skip or a failed start too, when server_ is null.
  if (server_) server_->Down();
  server_.reset();
}

}  // namespace ovpnharness
