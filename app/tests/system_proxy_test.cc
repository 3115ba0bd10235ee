// The backup rules of SystemProxy as one table, run over the in-memory store
// and over the real stores of this OS (system_proxy_desktops_<os>.cc):
// GSettings and KDE's kioslaverc on Linux, the registry on Windows (under
// Wine in CI). The real stores are checked with the desktops' own tools.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "app/connection/system_proxy.h"
#include "app/tests/memory_proxy_store.h"
#include "app/tests/system_proxy_desktops.h"

namespace fs = std::filesystem;

// Runs the command through the shell and returns what it printed on standard output, without the
// line ends at its tail: "a\r\n" comes back as "a". Error output and the exit status are not part
// of the result. When the pipe cannot be opened the result is empty, the same as for a command
// that prints nothing.
std::string sh(const std::string& command) {
  std::string out;
#ifdef _WIN32
  FILE* p = _popen(command.c_str(), "r");
#else
  FILE* p = popen(command.c_str(), "r");
#endif
  if (p) {
    char buf[512];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
#ifdef _WIN32
    _pclose(p);
#else
    pclose(p);
#endif
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// Only the presence of the variable counts, so CI=false is taken as CI too.
bool inCi() { return std::getenv("CI") != nullptr; }

// The lambdas all capture one shared store. make therefore hands out the same object each time,
// and snapshot and pointedAt see what a SystemProxy wrote through it.
Desktop memoryDesktop() {
  auto store = std::make_shared<MemoryProxyStore>();
  Desktop d;
  d.name = "memory";
  d.make = [store] { return store; };
  // Windows keeps "ProxyEnable" 0 when the proxy is off.
  d.clear = [store] {
    // Replacing the whole map also drops ProxyServer and ProxyOverride.
    store->values = {{"ProxyEnable", int64_t{0}}};
    store->accesses = 0;
    store->notifications = 0;
  };
  d.setUserProxy = [store] {
    store->values = {{"ProxyEnable", int64_t{1}},
                     {"ProxyServer", std::string("proxy.corp:3128")},
                     {"ProxyOverride", std::string("*.corp")}};
  };
  // Numbers are turned into decimal text, so a snapshot is plain strings like those of the real
  // desktops. A value that is not set is missing from the map, so compare snapshots of the same
  // desktop only.
  d.snapshot = [store] {
    std::map<std::string, std::string> out;
    for (const auto& [k, v] : store->values)
      out[k] = std::holds_alternative<int64_t>(v) ? std::to_string(std::get<int64_t>(v))
                                                  : std::get<std::string>(v);
    return out;
  };
  d.pointedAt = [store] { return store->pointedAt(); };
  return d;
}

namespace {

// Builds a path and creates nothing there. The random number keeps parallel or repeated runs out
// of each other's files.
fs::path freshTempPath(const std::string& prefix) {
  return fs::temp_directory_path() / (prefix + std::to_string(std::random_device{}()));
}

// The test parameter is a desktop's name. SetUp turns it into a Desktop and a backup folder of its
// own, and TearDown clears both again.
class SystemProxyRules : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    const std::string why = GetParam() == "memory" ? "" : osDesktopUnavailable(GetParam());
    if (!why.empty()) {
      // A desktop that CI cannot reach is a failure, since a skip there would quietly drop its
      // coverage. Both macros return from SetUp, which leaves desktop_ empty.
      if (inCi()) FAIL() << why;
      GTEST_SKIP() << why;
    }
    desktop_ = GetParam() == "memory" ? memoryDesktop() : osDesktop(GetParam());
    dir_ = freshTempPath("velmora-proxy-test-");
  }
  void TearDown() override {
    // googletest calls TearDown after a failed or skipped SetUp as well, and then there is no
    // clear function to call.
    if (desktop_.clear) desktop_.clear();
    std::error_code ec;
    // The overload with an error code does not throw when the folder cannot be removed.
    fs::remove_all(dir_, ec);
  }

  Desktop desktop_;
  fs::path dir_;
};

// A and B differ in the port they point at, 41001 and 41002, so a test can tell which enable came
// last.
enum Step { kEnableA, kEnableB, kRestore, kSpoilBackup };

// One row of the rule table. steps must not be empty, because its last element is read to decide
// whether a backup should remain.
struct Case {
  const char* name;
  bool userProxy;
  std::vector<Step> steps;
  const char* pointedAt;  // after the steps; "" = proxy off / the user's own
  bool userSettingsBack;  // every value exactly as before the steps
  bool allUnset;          // every value unset after the steps
};

TEST_P(SystemProxyRules, BackupAndRestore) {
  const Case cases[] = {
      {"no proxy before", false, {kEnableA, kRestore}, "", true, true},
      {"a proxy of the user's own", true, {kEnableA, kRestore}, "", true, false},
      {"pointed at the core", true, {kEnableA}, "127.0.0.1:41001", false, false},
      {"enable twice, then restore", true, {kEnableA, kEnableB, kRestore}, "", true, false},
      {"enable twice points at the second",
       false,
       {kEnableA, kEnableB},
       "127.0.0.1:41002",
       false,
       false},
      {"restore without a backup does nothing", true, {kRestore}, "", true, false},
      {"an unreadable backup switches the proxy off",
       true,
       {kEnableA, kSpoilBackup, kRestore},
       "",
       false,
       true},
  };
  // The desktop itself supplies the two reference states, cleared and with the user's proxy,
  // because each desktop spells its values in its own way.
  desktop_.clear();
  const auto nothing = desktop_.snapshot();
  desktop_.setUserProxy();
  const auto users = desktop_.snapshot();
  const std::string usersPointedAt = desktop_.pointedAt();
  // If the desktop cannot report a proxy set by its own tools, the comparisons below would prove
  // nothing, so the test stops here.
  ASSERT_EQ(usersPointedAt, "proxy.corp:3128");
  for (const Case& c : cases) {
    SCOPED_TRACE(desktop_.name + ": " + c.name);
    desktop_.clear();
    // A backup left by the previous row would count as this row's saved settings.
    fs::remove_all(dir_);
    if (c.userProxy) desktop_.setUserProxy();
    const auto before = c.userProxy ? users : nothing;
    const std::string userPointedAt = c.userProxy ? usersPointedAt : "";

    auto store = desktop_.make();
    // Null for the real stores, which have no counters to check.
    auto* memory = dynamic_cast<MemoryProxyStore*>(store.get());
    if (memory) memory->accesses = 0;
    SystemProxy proxy(store, dir_ / "velmoravpn" / "proxy_backup.json");
    for (Step s : c.steps) {
      switch (s) {
        case kEnableA: EXPECT_TRUE(proxy.enable("127.0.0.1:41001")); break;
        case kEnableB: EXPECT_TRUE(proxy.enable("127.0.0.1:41002")); break;
        case kRestore: EXPECT_TRUE(proxy.restore()); break;
        case kSpoilBackup:
          // The temporary stream closes at the end of this statement, so the broken text is on
          // disk before the next step reads it.
          std::ofstream(proxy._backupFile(), std::ios::trunc) << "{not json";
          break;
      }
    }
    const bool endsRestored = c.steps.back() == kRestore;
    EXPECT_EQ(proxy.hasBackup(), !endsRestored);
    // A non-empty pointedAt is expected as it stands. An empty one means off when allUnset is
    // true, as after the unreadable backup, and otherwise the state before the steps: "a proxy of
    // the user's own" expects proxy.corp:3128.
    EXPECT_EQ(desktop_.pointedAt(),
              *c.pointedAt ? std::string(c.pointedAt) : (c.allUnset ? "" : userPointedAt));
    if (c.userSettingsBack) EXPECT_EQ(desktop_.snapshot(), before);
    // "Unset" here means equal to the cleared desktop, where ProxyEnable may still be there as 0.
    if (c.allUnset) EXPECT_EQ(desktop_.snapshot(), nothing);
    // With no backup, restore must neither read nor write the store, nor announce a change.
    if (memory && c.steps == std::vector<Step>{kRestore}) {
      EXPECT_EQ(memory->accesses, 0);
      EXPECT_EQ(memory->notifications, 0);
    }
  }
}

std::vector<std::string> allDesktops() {
  std::vector<std::string> names{"memory"};
  for (const auto& n : osDesktopNames()) names.push_back(n);
  return names;
}

// googletest accepts only letters, digits and underscores in these names, so "windows-registry"
// becomes "windows_registry". Desktop names that differ only in punctuation would clash.
INSTANTIATE_TEST_SUITE_P(Stores, SystemProxyRules, ::testing::ValuesIn(allDesktops()),
                         [](const auto& info) {
                           std::string name = info.param;
                           for (char& c : name)
                             c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return name;
                         });

// A file that cannot be opened gives an empty string.
std::string fileText(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(SystemProxy, BackupIsTheUsersSettingsAsCompactJsonWrittenBeforeAnyChange) {
  const fs::path dir = freshTempPath("velmora-proxy-json-");
  fs::remove_all(dir);
  struct Watching : MemoryProxyStore {
    fs::path backup;
    bool backupExistedAtChange = false;
    // Looks for the backup before passing the call on, because the base class makes the change.
    bool pointAt(const std::string& a) override {
      backupExistedAtChange = fs::exists(backup);
      return MemoryProxyStore::pointAt(a);
    }
  };
  // A value that was absent is saved as null, which keeps it apart from a stored 0. The keys come
  // in a fixed order, not in the alphabetical order of the map.
  const std::pair<std::map<std::string, ProxyValue>, std::string> rows[] = {
      {{}, R"({"ProxyEnable":null,"ProxyServer":null,"ProxyOverride":null})"},
      {{{"ProxyEnable", int64_t{0}}},
       R"({"ProxyEnable":0,"ProxyServer":null,"ProxyOverride":null})"},
      {{{"ProxyEnable", int64_t{1}},
        {"ProxyServer", std::string("p:1")},
        {"ProxyOverride", std::string("a;\"b\"")}},
       R"({"ProxyEnable":1,"ProxyServer":"p:1","ProxyOverride":"a;\"b\""})"},
  };
  for (const auto& [values, json] : rows) {
    SCOPED_TRACE(json);
    // enable keeps a backup that already exists, so each row needs an empty folder to get its own.
    fs::remove_all(dir);
    auto store = std::make_shared<Watching>();
    store->values = values;
    // Neither "a" nor "b" exists yet, so enable has to create the whole chain of folders.
    SystemProxy proxy(store, dir / "a" / "b" / "proxy_backup.json");
    store->backup = proxy._backupFile();
    ASSERT_TRUE(proxy.enable("127.0.0.1:1"));
    EXPECT_TRUE(store->backupExistedAtChange);
    EXPECT_EQ(fileText(proxy._backupFile()), json);
    EXPECT_EQ(store->notifications, 1);
  }
  fs::remove_all(dir);
}

TEST(SystemProxy, NothingChangesWhenTheBackupCannotBeWritten) {
  auto store = std::make_shared<MemoryProxyStore>();
  store->values = {{"ProxyEnable", int64_t{0}}};
  // A plain file in the place of the parent folder makes the write fail whatever rights the test
  // runs with.
  const fs::path blocker = freshTempPath("velmora-proxy-blocker-");
  std::ofstream(blocker) << "a file where the folder should be";
  std::string logged;
  SystemProxy proxy(store, blocker / "proxy_backup.json",
                    [&](const std::string& l) { logged += l; });
  EXPECT_FALSE(proxy.enable("127.0.0.1:1"));
  EXPECT_EQ(store->pointedAt(), "");
  EXPECT_NE(logged.find("cannot write"), std::string::npos);
  fs::remove(blocker);
}

// A store that refuses changes (a policy-locked registry, a read-only
// dconf) must never cost the user the saved settings.
TEST(SystemProxy, RefusedWritesKeepTheBackupForALaterRestore) {
  const fs::path dir = freshTempPath("velmora-proxy-refused-");
  fs::remove_all(dir);
  const std::map<std::string, ProxyValue> users = {{"ProxyEnable", int64_t{1}},
                                                   {"ProxyServer", std::string("proxy.corp:3128")},
                                                   {"ProxyOverride", std::string("*.corp")}};
  std::string logged;
  auto log = [&](const std::string& l) { logged += l + "\n"; };
  // Both blocks share this path. The first must end with the backup gone, or the second would
  // start from it.
  const fs::path backup = dir / "proxy_backup.json";

  {  // the restore is refused: the settings stay pointed at the core, the backup stays
    auto store = std::make_shared<MemoryProxyStore>();
    store->values = users;
    SystemProxy proxy(store, backup, log);
    ASSERT_TRUE(proxy.enable("127.0.0.1:41001"));
    const std::string saved = fileText(backup);
    // Set only after enable has succeeded, so just the restore meets the refusal.
    store->failWrites = true;
    EXPECT_FALSE(proxy.restore());
    EXPECT_TRUE(proxy.hasBackup());
    EXPECT_EQ(fileText(backup), saved);
    EXPECT_NE(logged.find("system proxy not restored"), std::string::npos) << logged;

    store->failWrites = false;  // the next run's start-up repair
    // A second object on the same file shows that the saved settings live on disk and not in the
    // SystemProxy that wrote them.
    SystemProxy later(store, backup, log);
    EXPECT_TRUE(later.restore());
    EXPECT_FALSE(later.hasBackup());
    EXPECT_EQ(store->values, users);
  }
  {  // pointing at the core is refused: enable says so and nothing is left behind
    auto store = std::make_shared<MemoryProxyStore>();
    store->values = users;
    store->failWrites = true;
    logged.clear();
    SystemProxy proxy(store, backup, log);
    EXPECT_FALSE(proxy.enable("127.0.0.1:41001"));
    EXPECT_EQ(store->values, users);
    EXPECT_NE(logged.find("refused the change"), std::string::npos) << logged;
    store->failWrites = false;
    // restore succeeds after the refused enable too, and the user's values are the same before and
    // after it.
    EXPECT_TRUE(proxy.restore());
    EXPECT_FALSE(proxy.hasBackup());
    EXPECT_EQ(store->values, users);
  }
  fs::remove_all(dir);
}

}  // namespace
