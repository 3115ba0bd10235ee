// The backup rules of SystemProxy as one table, run over the in-memory store
// and over the real Linux stores: GSettings (dconf in the private session of
// with-desktop-session) and KDE's kioslaverc. The real stores are checked
// with the desktops' own tools (dconf, kreadconfig5), not with our reads.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "app/platform/linux/linux_proxy_stores.h"
#include "app/services/vpn/system_proxy.h"
#include "app/tests/memory_proxy_store.h"

namespace fs = std::filesystem;

namespace {

std::string sh(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[512];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    pclose(p);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

bool inCi() { return std::getenv("CI") != nullptr; }

// A store and the desktop's own view of it.
struct Desktop {
  std::string name;
  std::function<std::shared_ptr<ProxySettingsStore>()> make;
  std::function<void()> clear;                                 // nothing set
  std::function<void()> setUserProxy;                          // the user's own proxy
  std::function<std::map<std::string, std::string>()> snapshot;  // every value, "" when unset
  std::function<std::string()> pointedAt;                      // host:port, or "" when off
  std::shared_ptr<ProxySettingsStore> made;
};

Desktop memoryDesktop() {
  auto store = std::make_shared<MemoryProxyStore>();
  Desktop d;
  d.name = "memory";
  d.make = [store] { return store; };
  // Windows keeps "ProxyEnable" 0 when the proxy is off.
  d.clear = [store] {
    store->values = {{"ProxyEnable", int64_t{0}}};
    store->accesses = 0;
    store->notifications = 0;
  };
  d.setUserProxy = [store] {
    store->values = {{"ProxyEnable", int64_t{1}}, {"ProxyServer", std::string("proxy.corp:3128")},
                     {"ProxyOverride", std::string("*.corp")}};
  };
  d.snapshot = [store] {
    std::map<std::string, std::string> out;
    for (const auto& [k, v] : store->values)
      out[k] = std::holds_alternative<int64_t>(v) ? std::to_string(std::get<int64_t>(v)) : std::get<std::string>(v);
    return out;
  };
  d.pointedAt = [store] { return store->pointedAt(); };
  return d;
}

Desktop gnomeDesktop() {
  Desktop d;
  d.name = "gnome";
  d.make = [] { return std::make_shared<GnomeProxyStore>(); };
  d.clear = [] { sh("dconf reset -f /system/proxy/"); };
  d.setUserProxy = [] {
    sh("dconf write /system/proxy/mode \"'manual'\"");
    sh("dconf write /system/proxy/http/host \"'proxy.corp'\"");
    sh("dconf write /system/proxy/http/port 3128");
    sh("dconf write /system/proxy/https/host \"'proxy.corp'\"");
    sh("dconf write /system/proxy/https/port 3128");
    sh("dconf write /system/proxy/ignore-hosts \"['*.corp']\"");
  };
  d.snapshot = [] { return std::map<std::string, std::string>{{"dump", sh("dconf dump /system/proxy/")}}; };
  d.pointedAt = [] {
    if (sh("gsettings get org.gnome.system.proxy mode") != "'manual'") return std::string();
    auto at = [](const std::string& schema) {
      std::string host = sh("gsettings get " + schema + " host");
      if (host.size() >= 2) host = host.substr(1, host.size() - 2);  // drop the quotes
      return host + ":" + sh("gsettings get " + schema + " port");
    };
    const std::string http = at("org.gnome.system.proxy.http");
    return http == at("org.gnome.system.proxy.https") ? http : "http and https differ";
  };
  return d;
}

std::string kread(const std::string& key) {
  return sh("kreadconfig5 --file kioslaverc --group 'Proxy Settings' --key " + key + " --default '<unset>'");
}

Desktop kdeDesktop() {
  Desktop d;
  d.name = "kde";
  d.make = [] { return std::make_shared<KdeProxyStore>(); };
  d.clear = [] { fs::remove(fs::path(std::getenv("XDG_CONFIG_HOME")) / "kioslaverc"); };
  d.setUserProxy = [] {
    sh("kwriteconfig5 --file kioslaverc --group 'Proxy Settings' --key ProxyType 1");
    sh("kwriteconfig5 --file kioslaverc --group 'Proxy Settings' --key httpProxy 'http://proxy.corp 3128'");
    sh("kwriteconfig5 --file kioslaverc --group 'Proxy Settings' --key httpsProxy 'http://proxy.corp 3128'");
    sh("kwriteconfig5 --file kioslaverc --group 'Proxy Settings' --key NoProxyFor '.corp'");
  };
  d.snapshot = [] {
    std::ifstream in(fs::path(std::getenv("XDG_CONFIG_HOME")) / "kioslaverc");
    std::stringstream text;
    text << in.rdbuf();
    return std::map<std::string, std::string>{{"kioslaverc", text.str()}};
  };
  d.pointedAt = [] {
    if (kread("ProxyType") != "1") return std::string();
    std::string http = kread("httpProxy");
    if (http != kread("httpsProxy")) return std::string("http and https differ");
    if (http.rfind("http://", 0) == 0) http = http.substr(7);
    if (size_t space = http.find(' '); space != std::string::npos) http[space] = ':';
    return http;
  };
  return d;
}

// Why a real desktop store cannot be tested here ("" when it can).
std::string unavailable(const std::string& name) {
  if (name == "memory") return {};
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS") || !std::getenv("XDG_CONFIG_HOME"))
    return "not inside with-desktop-session";
  if (name == "gnome") {
    if (sh("command -v dconf").empty()) return "dconf (dconf-cli) is not installed";
    if (!GnomeProxyStore().usable()) return "the org.gnome.system.proxy schemas are not installed";
  }
  if (name == "kde" && (sh("command -v kwriteconfig5").empty() || !KdeProxyStore().usable()))
    return "kwriteconfig5/kreadconfig5 (libkf5config-bin) are not installed";
  return {};
}

class SystemProxyRules : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (std::string why = unavailable(GetParam()); !why.empty()) {
      if (inCi()) FAIL() << why;
      GTEST_SKIP() << why;
    }
    desktop_ = GetParam() == "memory" ? memoryDesktop() : GetParam() == "gnome" ? gnomeDesktop() : kdeDesktop();
    dir_ = fs::temp_directory_path() / ("velmora-proxy-test-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
  }
  void TearDown() override {
    if (desktop_.clear) desktop_.clear();
    fs::remove_all(dir_);
  }

  Desktop desktop_;
  fs::path dir_;
};

enum Step { kEnableA, kEnableB, kRestore, kSpoilBackup };

struct Case {
  const char* name;
  bool userProxy;
  std::vector<Step> steps;
  const char* pointedAt;   // after the steps; "" = proxy off / the user's own
  bool userSettingsBack;   // every value exactly as before the steps
  bool allUnset;           // every value unset after the steps
};

TEST_P(SystemProxyRules, BackupAndRestore) {
  const Case cases[] = {
      {"no proxy before", false, {kEnableA, kRestore}, "", true, true},
      {"a proxy of the user's own", true, {kEnableA, kRestore}, "", true, false},
      {"pointed at the core", true, {kEnableA}, "127.0.0.1:41001", false, false},
      {"enable twice, then restore", true, {kEnableA, kEnableB, kRestore}, "", true, false},
      {"enable twice points at the second", false, {kEnableA, kEnableB}, "127.0.0.1:41002", false, false},
      {"restore without a backup does nothing", true, {kRestore}, "", true, false},
      {"an unreadable backup switches the proxy off", true, {kEnableA, kSpoilBackup, kRestore}, "", false, true},
  };
  desktop_.clear();
  const auto nothing = desktop_.snapshot();
  desktop_.setUserProxy();
  const auto users = desktop_.snapshot();
  const std::string usersPointedAt = desktop_.pointedAt();
  ASSERT_EQ(usersPointedAt, "proxy.corp:3128");
  for (const Case& c : cases) {
    SCOPED_TRACE(desktop_.name + ": " + c.name);
    desktop_.clear();
    fs::remove_all(dir_);
    if (c.userProxy) desktop_.setUserProxy();
    const auto before = c.userProxy ? users : nothing;
    const std::string userPointedAt = c.userProxy ? usersPointedAt : "";

    auto store = desktop_.make();
    auto* memory = dynamic_cast<MemoryProxyStore*>(store.get());
    if (memory) memory->accesses = 0;
    SystemProxy proxy(store, dir_ / "velmoravpn" / "proxy_backup.json");
    for (Step s : c.steps) {
      switch (s) {
        case kEnableA: EXPECT_TRUE(proxy.enable("127.0.0.1:41001")); break;
        case kEnableB: EXPECT_TRUE(proxy.enable("127.0.0.1:41002")); break;
        case kRestore: proxy.restore(); break;
        case kSpoilBackup: std::ofstream(proxy._backupFile(), std::ios::trunc) << "{not json"; break;
      }
    }
    const bool endsRestored = c.steps.back() == kRestore;
    EXPECT_EQ(proxy.hasBackup(), !endsRestored);
    EXPECT_EQ(desktop_.pointedAt(), *c.pointedAt ? std::string(c.pointedAt) : (c.allUnset ? "" : userPointedAt));
    if (c.userSettingsBack) EXPECT_EQ(desktop_.snapshot(), before);
    if (c.allUnset) EXPECT_EQ(desktop_.snapshot(), nothing);
    if (memory && c.steps == std::vector<Step>{kRestore}) {
      EXPECT_EQ(memory->accesses, 0);
      EXPECT_EQ(memory->notifications, 0);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, SystemProxyRules, ::testing::Values("memory", "gnome", "kde"),
                         [](const auto& info) { return info.param; });

std::string fileText(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(SystemProxy, BackupIsTheUsersSettingsAsCompactJsonWrittenBeforeAnyChange) {
  const fs::path dir = fs::temp_directory_path() / ("velmora-proxy-json-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  struct Watching : MemoryProxyStore {
    fs::path backup;
    bool backupExistedAtChange = false;
    void pointAt(const std::string& a) override {
      backupExistedAtChange = fs::exists(backup);
      MemoryProxyStore::pointAt(a);
    }
  };
  const std::pair<std::map<std::string, ProxyValue>, std::string> rows[] = {
      {{}, R"({"ProxyEnable":null,"ProxyServer":null,"ProxyOverride":null})"},
      {{{"ProxyEnable", int64_t{0}}}, R"({"ProxyEnable":0,"ProxyServer":null,"ProxyOverride":null})"},
      {{{"ProxyEnable", int64_t{1}}, {"ProxyServer", std::string("p:1")}, {"ProxyOverride", std::string("a;\"b\"")}},
       R"({"ProxyEnable":1,"ProxyServer":"p:1","ProxyOverride":"a;\"b\""})"},
  };
  for (const auto& [values, json] : rows) {
    SCOPED_TRACE(json);
    fs::remove_all(dir);
    auto store = std::make_shared<Watching>();
    store->values = values;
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
  const fs::path blocker = fs::temp_directory_path() / ("velmora-proxy-blocker-" + std::to_string(::getpid()));
  std::ofstream(blocker) << "a file where the folder should be";
  std::string logged;
  SystemProxy proxy(store, blocker / "proxy_backup.json", [&](const std::string& l) { logged += l; });
  EXPECT_FALSE(proxy.enable("127.0.0.1:1"));
  EXPECT_EQ(store->pointedAt(), "");
  EXPECT_NE(logged.find("cannot write"), std::string::npos);
  fs::remove(blocker);
}

TEST(SystemProxy, DesktopsAreRecognisedByTheirNames) {
  const std::pair<const char*, const char*> rows[] = {
      {"GNOME", "gnome"}, {"ubuntu:GNOME", "gnome"}, {"X-Cinnamon", "gnome"}, {"Budgie:GNOME", "gnome"},
      {"Unity", "gnome"}, {"KDE", "kde"},             {"XFCE", ""},           {"", ""},
      {"sway", ""},
  };
  for (const auto& [desktop, family] : rows) EXPECT_EQ(desktopFamily(desktop), family) << desktop;
}

TEST(SystemProxy, AnUnknownDesktopChangesNothingAndSaysSo) {
  const char* old = std::getenv("XDG_CURRENT_DESKTOP");
  const std::string saved = old ? old : "";
  ::setenv("XDG_CURRENT_DESKTOP", "sway", 1);
  std::string logged;
  auto store = createProxySettingsStore([&](const std::string& l) { logged = l; });
  EXPECT_FALSE(store->usable());
  EXPECT_NE(logged.find("sway"), std::string::npos);
  SystemProxy proxy(std::move(store), fs::temp_directory_path() / "velmora-never" / "proxy_backup.json");
  EXPECT_FALSE(proxy.enable("127.0.0.1:1"));
  EXPECT_FALSE(proxy.hasBackup());
  if (old) ::setenv("XDG_CURRENT_DESKTOP", saved.c_str(), 1); else ::unsetenv("XDG_CURRENT_DESKTOP");
}

}  // namespace
