/*
 * Checks the supervisor loop by feeding it a script of session attempts and comparing the exit
 * code, the encoded events and the requested waits. The script runs on a hand-moved clock, so
 * back-off sequences of many seconds are checked without real waiting; once the script is used up,
 * the fake runner cancels the stop context, which is how a supervisor that would otherwise
 * reconnect forever returns. The tests of the early end of a wait and of the ticker use real
 * threads and real time, with wide upper bounds. Flag parsing is covered by a table of argument
 * lists.
 */
#include "core/supervisor.h"

#include "core/engine/session/session.h"
#include "core/engine/tlssession/messages.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

namespace core {
namespace {

using engine::Error;
using engine::runtimex::Context;
using std::chrono::seconds;

// One scripted session attempt.
struct Attempt {
  bool up = false;                   // calls onConnected
  std::string err;                   // error it ends with
  bool stopInside = false;           // the stop request arrives during it
  Error cause;                       // when set, the error it ends with instead of `err`
  // Added to the fake clock after onConnected, so it is exactly the time the supervisor compares
  // with the first back-off. The initialisers in the tables are positional, so the order of these
  // fields matters.
  std::chrono::nanoseconds upFor{};  // how long its session stays up
};

// What the engine returns when the server refuses the credentials.
Attempt badAuthAttempt() {
  Attempt a;
  // The wrapped error still matches ErrBadAuth through Is(), which is what the supervisor tests;
  // the text plays no part in that decision.
  a.cause = engine::tlssession::ErrBadAuth.Wrap("openvpn handshake error");
  a.err = a.cause.Text();
  return a;
}

// What the session runner returns when the file cannot be read or parsed.
Attempt unusableConfigAttempt() {
  Attempt a;
  a.err = "cannot parse config file: open /tmp/x.ovpn: no such file or directory";
  // Carrying keeps the text as given and makes the error match ErrUnusableConfig. The text must
  // stay unchanged because the supervisor prints it to standard error.
  a.cause = Error::Carrying(a.err, {ErrUnusableConfig});
  return a;
}

// What one run produced. `code` starts at -1, which superviseSessions does not return. `sleeps`
// holds the requested waits in order, bad-auth waits and back-off alike, and `attempts` counts the
// script entries used, not the extra call that brings the stop.
struct Outcome {
  int code = -1;
  std::vector<std::string> lines;
  std::vector<std::chrono::nanoseconds> sleeps;
  size_t attempts = 0;
};

// Runs the supervisor over a script; after the script the stop arrives.
// Time passes only as the script says (sessions up, sleeps).
Outcome supervise(const std::vector<Attempt>& script, const std::string& addr = "127.0.0.1:4000",
                  const SessionSettings& settings = {}) {
  auto [stop, cancel] = Context::WithCancel(Context::Background());
  Outcome run;
  // The starting value does not matter, since the supervisor looks at differences between two
  // readings. The supervisor makes these calls on the test's own thread, so the shared state needs
  // no lock.
  engine::runtimex::Clock::time_point clock{};
  SupervisorDeps deps;
  deps.settings = settings;
  deps.now = [&clock] { return clock; };
  deps.emit = [&](const Event& e) { run.lines.push_back(encodeEvent(e)); };
  // Returns at once: the wait is recorded and the clock moved on by it.
  deps.sleep = [&](const Context&, std::chrono::nanoseconds d) {
    run.sleeps.push_back(d);
    clock += d;
  };
  // `cancel` is a structured binding, which a C++17 lambda cannot capture by name, hence the init
  // capture.
  deps.runSession = [&, cancel = cancel](const Context& s, const std::string& path,
                                         const std::function<void()>& onConnected) -> Error {
    EXPECT_EQ(path, "/tmp/x.ovpn");
    // The script is used up. The supervisor checks the stop before it looks at the error, so this
    // extra call adds neither an event nor a wait, and the run ends with 0.
    if (run.attempts >= script.size()) {
      cancel();
      return s.Err();
    }
    const Attempt& a = script[run.attempts++];
    // Must come before the clock moves: onConnected stores the current time as the start of the
    // session, and the step after it becomes the session's length.
    if (a.up) onConnected();
    clock += a.upFor;
    if (a.stopInside) {
      // The error returned next is expected to vanish, because a fired stop takes precedence over
      // it.
      cancel();
      return Error::NewError("openvpn handshake error: context canceled");
    }
    return a.cause ? a.cause : Error::NewError(a.err);
  };
  run.code = superviseSessions(stop, cancel, "/tmp/x.ovpn", addr, deps);
  return run;
}

// Builds the expected line with the same encoder as the fake emit, so these comparisons check
// which event was sent, not how it is spelled.
std::string state(const std::string& s, const std::string& msg) {
  return encodeEvent(stateEvent(s, msg));
}
// Written out literally, unlike the lines from state(), so that a change in the encoded form fails
// here. The address is the default one of supervise().
const std::string kListening = "{\"addr\":\"127.0.0.1:4000\",\"event\":\"listening\"}\n";
const std::string kConnected = "{\"event\":\"state\",\"msg\":\"\",\"state\":\"connected\"}\n";

// Before the first connection an error is final, except bad auth, which is retried silently. With
// kBadAuthRetries at 2, the first and second refusals each wait 3 s and the third emits "failed":
// three attempts, two waits. After a success, a plain EOF gets the ordinary 2 s back-off and the
// script's end gives code 0.
TEST(Supervisor, FirstConnection) {
  const Attempt badAuth = badAuthAttempt();
  struct Case {
    const char* name;
    std::vector<Attempt> script;
    int code;
    std::vector<std::string> lines;
    std::vector<std::chrono::nanoseconds> sleeps;
    size_t attempts;
  };
  const std::vector<Case> cases = {
      {"other error fails at once",
       {{false, "dial tcp 10.0.0.1:1194: i/o timeout"}},
       1,
       {state("failed", "dial tcp 10.0.0.1:1194: i/o timeout")},
       {},
       1},
      {"bad auth is tried three times in all, 3 s apart",
       {badAuth, badAuth, badAuth},
       1,
       {state("failed", badAuth.err)},
       {seconds(3), seconds(3)},
       3},
      {"bad auth then success",
       {badAuth, badAuth, {true, "tunnel read: EOF"}},
       0,
       {kListening, kConnected, state("reconnecting", "tunnel read: EOF")},
       {seconds(3), seconds(3), seconds(2)},
       3},
      {"bad auth is case-sensitive",
       {{false, "Bad Auth"}},
       1,
       {state("failed", "Bad Auth")},
       {},
       1},
      // Recognised by what the error is, not by what its text happens to say.
      {"other error mentioning bad auth fails at once",
       {{false, "proxy: bad auth header"}},
       1,
       {state("failed", "proxy: bad auth header")},
       {},
       1},
      {"bad auth then another error fails",
       {badAuth, {false, "connection refused"}},
       1,
       {state("failed", "connection refused")},
       {seconds(3)},
       2},
      {"stop during the first attempt", {{false, "", true}}, 0, {}, {}, 1},
      {"unusable configuration exits 2 without an event", {unusableConfigAttempt()}, 2, {}, {}, 1},
      {"unusable configuration after bad auth",
       {badAuth, unusableConfigAttempt()},
       2,
       {},
       {seconds(3)},
       2},
  };
  for (const auto& c : cases) {
    Outcome r = supervise(c.script);
    EXPECT_EQ(r.code, c.code) << c.name;
    EXPECT_EQ(r.lines, c.lines) << c.name;
    EXPECT_EQ(r.sleeps, c.sleeps) << c.name;
    EXPECT_EQ(r.attempts, c.attempts) << c.name;
  }
}

TEST(Supervisor, ReconnectBackoffDoublesToThirtyTwoAndResetsOnConnect) {
  std::vector<Attempt> script = {{true, "health check failed: i/o timeout"}};
  // With the loss before them these make eight waits: 2, 4, 8, 16 and 32 s take the first five,
  // and the other three show that the wait stays at 32 s.
  for (int i = 0; i < 7; ++i) script.push_back({false, "dial: refused"});
  script.push_back({true, "tunnel read: EOF"});  // back up: wait resets
  script.push_back({false, "dial: refused"});
  Outcome r = supervise(script);
  EXPECT_EQ(r.code, 0);
  // The ninth wait is 2 s again because onConnected put the back-off back to its first value; the
  // refusal after it doubles that to 4 s.
  std::vector<std::chrono::nanoseconds> want = {seconds(2),  seconds(4),  seconds(8),  seconds(16),
                                                seconds(32), seconds(32), seconds(32), seconds(32),
                                                seconds(2),  seconds(4)};
  EXPECT_EQ(r.sleeps, want);
  // "listening" once, before the first "connected" only; every lost session
  // says why.
  std::vector<std::string> lines = {kListening, kConnected,
                                    state("reconnecting", "health check failed: i/o timeout")};
  for (int i = 0; i < 7; ++i) lines.push_back(state("reconnecting", "dial: refused"));
  lines.push_back(kConnected);
  lines.push_back(state("reconnecting", "tunnel read: EOF"));
  lines.push_back(state("reconnecting", "dial: refused"));
  EXPECT_EQ(r.lines, lines);
}

// The server went away (its exit notification, the connection it closed,
// its silence past ping-restart): the next attempt starts at once and the
// back-off after it starts small. A session that lasted less than the first
// wait gets the usual wait, so a server that ends every session at once is
// not hammered.
TEST(Supervisor, ServerGoneReconnectsAtOnce) {
  using std::chrono::milliseconds;
  // Detail and wrapping are added on purpose: the supervisor has to recognise the cause through
  // both layers.
  const Error exitNotice = engine::session::ErrServerExit.WithDetail("RESTART").Wrap("tunnel read");
  const Error closed = engine::session::ErrServerClosed.Wrap("tunnel read");
  const Error silent =
      engine::session::ErrPingRestart.WithDetail("nothing from the server for 60 s")
          .Wrap("tunnel read");
  // The text is stored as well as the error, because the loop below compares the last event with
  // the `err` of the last attempt.
  auto gone = [](const Error& e, std::chrono::nanoseconds upFor) {
    Attempt a{true, e.Text(), false, e};
    a.upFor = upFor;
    return a;
  };
  const Error unanswered = Error::Carrying("the server did not answer after a network change",
                                           {engine::session::ErrUnanswered})
                               .Wrap("tunnel read");
  const Error moved =
      engine::session::ErrNetworkChanged.WithDetail("the server is reached from 10.0.0.9 now")
          .Wrap("tunnel read");
  // Never comes up, so the supervisor has no start time for it and takes the current back-off,
  // whatever the error was.
  const Attempt refused{false, "dial: refused"};
  struct Case {
    const char* name;
    std::vector<Attempt> script;
    std::vector<std::chrono::nanoseconds> sleeps;
    // Left out by the cases that rely on the default first wait of 2 s.
    SessionSettings settings = {};
  };
  // A server-gone loss after at least 2 s records no wait and sets the back-off to 2 s / 4 = 500
  // ms; refusals after it then wait 500 ms, 1 s, 2 s. At 1999 ms the session is too short and the
  // full 2 s applies, while exactly 2 s is enough. With a first wait of 200 ms the sequence starts
  // at 50 ms and stops growing at 16 * 200 = 3200 ms.
  const std::vector<Case> cases = {
      {"no answer after a network change or a pause",
       {gone(unanswered, seconds(60)), refused},
       {milliseconds(500)}},
      {"the network changed under a TCP connection",
       {gone(moved, seconds(60)), refused},
       {milliseconds(500)}},
      {"exit notification",
       {gone(exitNotice, seconds(60)), refused, refused, refused},
       {milliseconds(500), seconds(1), seconds(2)}},
      {"connection closed by the server",
       {gone(closed, seconds(60)), refused},
       {milliseconds(500)}},
      {"ping-restart", {gone(silent, seconds(60)), refused}, {milliseconds(500)}},
      {"up exactly the first wait", {gone(exitNotice, seconds(2)), refused}, {milliseconds(500)}},
      {"each time the server goes",
       {gone(exitNotice, seconds(60)), gone(silent, seconds(60)), gone(closed, seconds(60))},
       {}},
      {"connected again: the next loss starts afresh",
       {gone(exitNotice, seconds(60)),
        refused,
        {true, "tunnel read: EOF", false, {}, seconds(60)},
        refused},
       {milliseconds(500), seconds(2), seconds(4)}},
      {"session shorter than the first wait",
       {gone(exitNotice, milliseconds(1999)), gone(exitNotice, milliseconds(500))},
       {seconds(2), seconds(2)}},
      {"other losses wait as usual",
       {{true, "health check failed: i/o timeout", false, {}, seconds(60)},
        {true, "tunnel read: EOF", false, {}, seconds(60)}},
       {seconds(2), seconds(2)}},
      {"a shorter back-off, still capped at 16 times its first wait",
       {gone(closed, seconds(1)), refused, refused, refused, refused, refused, refused, refused,
        refused},
       {milliseconds(50), milliseconds(100), milliseconds(200), milliseconds(400),
        milliseconds(800), milliseconds(1600), milliseconds(3200), milliseconds(3200)},
       {seconds(20), seconds(8), seconds(60), milliseconds(200)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome r = supervise(c.script, "127.0.0.1:4000", c.settings);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.sleeps, c.sleeps);
    // An early "failed" or an unexpected stop would leave script entries unused.
    EXPECT_EQ(r.attempts, c.script.size());
    // Every lost session is still reported, with its reason.
    EXPECT_EQ(r.lines.back(), state("reconnecting", c.script.back().err));
  }
}

// Once a session has been up, bad auth has neither its own 3 s wait nor a retry limit. The loss of
// "x" waits 2 s, and the three refusals go on doubling: 4, 8, 16 s.
TEST(Supervisor, BadAuthAfterAConnectionIsAnOrdinaryReconnect) {
  Outcome r = supervise({{true, "x"}, badAuthAttempt(), badAuthAttempt(), badAuthAttempt()});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.sleeps, (std::vector<std::chrono::nanoseconds>{seconds(2), seconds(4), seconds(8),
                                                             seconds(16)}));
  EXPECT_EQ(r.lines.back(),
            state("reconnecting", "openvpn handshake error: server says: bad auth"));
}

// The file is read anew for every session, so it can go bad while up.
TEST(Supervisor, UnusableConfigurationAfterAConnectionExitsTwoWithItsText) {
  ::testing::internal::CaptureStderr();
  Outcome r = supervise({{true, "tunnel read: EOF"}, unusableConfigAttempt()});
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.code, 2);
  // The earlier loss is reported as usual; the unusable file adds no event after it.
  EXPECT_EQ(r.lines, (std::vector<std::string>{kListening, kConnected,
                                               state("reconnecting", "tunnel read: EOF")}));
  // The supervisor appends the newline itself. Comparing the whole capture also shows that nothing
  // else was written.
  EXPECT_EQ(err, unusableConfigAttempt().err + "\n");
}

// The stop is checked before the session's result, so no "reconnecting" follows "connected".
TEST(Supervisor, StopWhileConnectedExitsZeroWithoutEvent) {
  Outcome r = supervise({{true, "", true}});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.lines, (std::vector<std::string>{kListening, kConnected}));
}

TEST(Supervisor, RealSleepEndsEarlyOnStop) {
  auto [stop, cancel] = Context::WithCancel(Context::Background());
  SupervisorDeps deps;
  deps.emit = [](const Event&) {};
  // Really blocks, until `d` has passed or the stop fires.
  deps.sleep = [](const Context& s, std::chrono::nanoseconds d) { s.Done().Wait(d); };
  int calls = 0;
  deps.runSession = [&](const Context&, const std::string&,
                        const std::function<void()>& up) -> Error {
    // The first call has to connect; otherwise "lost" would count as a failed first connection and
    // end the run with 1 before any back-off.
    if (++calls == 1) up();
    return Error::NewError("lost");
  };
  // Fires about 50 ms into the 2 s back-off. The wait returns, the loop condition sees the stop
  // and the result is 0.
  std::thread stopper([c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    c();
  });
  auto start = std::chrono::steady_clock::now();
  int code = superviseSessions(stop, cancel, "c", "a", deps);
  stopper.join();
  EXPECT_EQ(code, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(1));  // not the 2 s back-off
}

// Between sessions the wait ends early once a burst of network changes has
// settled: a network that came back is tried at once. Changes from before
// the wait do not count.
TEST(Supervisor, WaitEndsOnceTheNetworkSettles) {
  using std::chrono::milliseconds;
  struct Case {
    const char* name;
    // `staleChange` is published before the wait begins, `changeDuring` from another thread, and
    // `stop` means cancelled before the wait begins.
    bool staleChange, changeDuring, stop;
    milliseconds wait;
    milliseconds atLeast, below;
  } cases[] = {
      {"nothing happens", false, false, false, milliseconds(400), milliseconds(400), seconds(5)},
      {"an old change", true, false, false, milliseconds(400), milliseconds(400), seconds(5)},
      {"the network changes", false, true, false, seconds(30), netwatch::Debounce::kQuiet,
       seconds(5)},
      {"stopped", false, false, true, seconds(30), milliseconds(0), seconds(5)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    netwatch::ChangeFeed feed;
    // Subscribed before the old change is published, so that the change is in the queue and the
    // wait has to discard it.
    auto changes = feed.Subscribe();
    auto [stop, cancel] = Context::WithCancel(Context::Background());
    if (c.staleChange) feed.Publish();
    if (c.stop) cancel();
    std::thread changer([&, changeDuring = c.changeDuring] {
      if (changeDuring) feed.Publish();
    });
    const auto start = std::chrono::steady_clock::now();
    waitOrNetworkChange(stop, c.wait, *changes);
    const auto took = std::chrono::steady_clock::now() - start;
    changer.join();
    cancel();
    // The lower bound for a network change is the debounce's quiet time, as the wait must not end
    // on the first change. The upper bound of 5 s is far below the 30 s wait, so passing it shows
    // that something cut the wait short.
    EXPECT_GE(took, c.atLeast);
    EXPECT_LT(took, c.below);
  }
}

TEST(ParseFlags, Table) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int code;  // -1: parsed
    std::string config;
    std::string listen;
    // A part of the message, checked when parsing does not yield flags.
    std::string messageHas;
  };
  // "-config=" gives an empty value, while a final "-config" has none and fails. A separate value
  // is taken as it stands, so "-config -listen" sets config to "-listen". After "extra" nothing is
  // parsed, so "-bogus" raises no error.
  const std::vector<Case> cases = {
      {"defaults", {}, -1, "", "127.0.0.1:0", ""},
      {"separate values",
       {"-config", "a.ovpn", "-listen", "127.0.0.1:9"},
       -1,
       "a.ovpn",
       "127.0.0.1:9",
       ""},
      {"equals form", {"-config=a b.ovpn", "--listen=[::1]:0"}, -1, "a b.ovpn", "[::1]:0", ""},
      {"empty value", {"-config="}, -1, "", "127.0.0.1:0", ""},
      {"value that looks like a flag", {"-config", "-listen"}, -1, "-listen", "127.0.0.1:0", ""},
      {"stops at first non-flag", {"-config", "x", "extra", "-bogus"}, -1, "x", "127.0.0.1:0", ""},
      {"help", {"-h"}, 0, "", "", "本地代理监听地址 (default \"127.0.0.1:0\")"},
      {"long help", {"-config", "x", "-help"}, 0, "", "", "OpenVPN 配置文件"},
      {"unknown flag", {"-verbose"}, 2, "", "", "flag provided but not defined: -verbose"},
      {"missing value", {"-config"}, 2, "", "", "flag needs an argument: -config"},
      {"three dashes", {"---config", "x"}, 2, "", "", "bad flag syntax"},
  };
  for (const auto& c : cases) {
    FlagParse p = parseFlags("velmoravpn-core", c.args);
    if (c.code < 0) {
      // Has to be an ASSERT: the lines below dereference the optional, which is undefined when it
      // is empty.
      ASSERT_TRUE(p.flags.has_value()) << c.name << ": " << p.message;
      EXPECT_EQ(p.flags->config, c.config) << c.name;
      EXPECT_EQ(p.flags->listen, c.listen) << c.name;
      continue;
    }
    EXPECT_FALSE(p.flags.has_value()) << c.name;
    EXPECT_EQ(p.exitCode, c.code) << c.name;
    EXPECT_NE(p.message.find(c.messageHas), std::string::npos) << c.name << ": " << p.message;
    // Help and errors alike carry the usage text, headed by the program name passed in.
    EXPECT_NE(p.message.find("Usage of velmoravpn-core:"), std::string::npos) << c.name;
  }
}

TEST(Ticker, TicksUntilDestroyed) {
  std::atomic<int> ticks{0};
  {
    // The inner scope decides when the ticker is destroyed. Its destructor joins the thread, so
    // `ticks` must be declared outside and outlive it.
    Ticker t(std::chrono::milliseconds(10), [&] { ++ticks; });
    // Waits for three ticks but gives up after about 2 s, so a ticker that never fires fails the
    // test instead of hanging it.
    for (int i = 0; i < 200 && ticks.load() < 3; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  int after = ticks.load();
  EXPECT_GE(after, 3);
  // Five periods, time enough for a tick that outlived the destructor to show.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(ticks.load(), after);
}

}  // namespace
}  // namespace core
