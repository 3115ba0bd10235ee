// The Linux desktops of the system proxy test: GNOME-family desktops through
// GSettings (dconf in the private session of with-desktop-session) and KDE
// through kioslaverc, read back with dconf/gsettings and kreadconfig5.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/connection/system_proxy.h"
#include "app/platform/linux/linux_proxy_stores.h"
#include "app/tests/system_proxy_desktops.h"

namespace fs = std::filesystem;

namespace {

// GNOME's settings are written and read with dconf and gsettings, so a mistake in the store's own
// reading cannot hide itself.
Desktop gnomeDesktop() {
  Desktop d;
  d.name = "gnome";
  d.make = [] { return std::make_shared<GnomeProxyStore>(); };
  d.clear = [] { sh("dconf reset -f /system/proxy/"); };
  d.setUserProxy = [] {
    // dconf expects a typed value: the inner single quotes make it a string and must survive the
    // shell, hence the double quotes around them. The port is a bare number.
    sh("dconf write /system/proxy/mode \"'manual'\"");
    sh("dconf write /system/proxy/http/host \"'proxy.corp'\"");
    sh("dconf write /system/proxy/http/port 3128");
    sh("dconf write /system/proxy/https/host \"'proxy.corp'\"");
    sh("dconf write /system/proxy/https/port 3128");
    sh("dconf write /system/proxy/ignore-hosts \"['*.corp']\"");
  };
  // The whole dump is one entry, so a change to any key under this path shows up when two
  // snapshots are compared.
  d.snapshot = [] {
    return std::map<std::string, std::string>{{"dump", sh("dconf dump /system/proxy/")}};
  };
  d.pointedAt = [] {
    // gsettings prints strings with their quotes, so the comparison includes them.
    if (sh("gsettings get org.gnome.system.proxy mode") != "'manual'") return std::string();
    auto at = [](const std::string& schema) {
      std::string host = sh("gsettings get " + schema + " host");
      // For 'proxy.corp' the size is 12, and substr(1, 10) leaves proxy.corp.
      if (host.size() >= 2) host = host.substr(1, host.size() - 2);  // drop the quotes
      return host + ":" + sh("gsettings get " + schema + " port");
    };
    const std::string http = at("org.gnome.system.proxy.http");
    // Both schemes must point at the same place. If they do not, the text returned matches no
    // address, so a comparison with one fails.
    return http == at("org.gnome.system.proxy.https") ? http : "http and https differ";
  };
  return d;
}

// The default makes a missing key readable as <unset>, distinct from a key that is present but
// empty.
std::string kread(const std::string& key) {
  return sh("kreadconfig5 --file kioslaverc --group 'Proxy Settings' --key " + key +
            " --default '<unset>'");
}

Desktop kdeDesktop() {
  Desktop d;
  d.name = "kde";
  d.make = [] { return std::make_shared<KdeProxyStore>(); };
  // Removing a file that is not there is no error, so this also works on a fresh folder.
  // XDG_CONFIG_HOME must be set, which osDesktopUnavailable() checks.
  d.clear = [] { fs::remove(fs::path(std::getenv("XDG_CONFIG_HOME")) / "kioslaverc"); };
  d.setUserProxy = [] {
    sh("kwriteconfig5 --file kioslaverc --group 'Proxy Settings' --key ProxyType 1");
    sh("kwriteconfig5 --file kioslaverc --group 'Proxy Settings' --key httpProxy "
       "'http://proxy.corp 3128'");
    sh("kwriteconfig5 --file kioslaverc --group 'Proxy Settings' --key httpsProxy "
       "'http://proxy.corp 3128'");
    sh("kwriteconfig5 --file kioslaverc --group 'Proxy Settings' --key NoProxyFor '.corp'");
  };
  d.snapshot = [] {
    // A missing file reads as empty text, so the snapshot is the same as for an empty file.
    std::ifstream in(fs::path(std::getenv("XDG_CONFIG_HOME")) / "kioslaverc");
    std::stringstream text;
    text << in.rdbuf();
    return std::map<std::string, std::string>{{"kioslaverc", text.str()}};
  };
  d.pointedAt = [] {
    // 1 is the manual mode that setUserProxy writes above; with anything else, <unset> included,
    // the proxy counts as off.
    if (kread("ProxyType") != "1") return std::string();
    std::string http = kread("httpProxy");
    if (http != kread("httpsProxy")) return std::string("http and https differ");
    if (http.rfind("http://", 0) == 0) http = http.substr(7);
    if (size_t space = http.find(' '); space != std::string::npos) http[space] = ':';
    return http;
  };
  return d;
}

}  // namespace

std::vector<std::string> osDesktopNames() { return {"gnome", "kde"}; }

// Any name other than "gnome" gives KDE, so pass only names from osDesktopNames().
Desktop osDesktop(const std::string& name) {
  return name == "gnome" ? gnomeDesktop() : kdeDesktop();
}

std::string osDesktopUnavailable(const std::string& name) {
  // Checked first, because the settings must belong to a private session and the KDE functions
  // build their path from XDG_CONFIG_HOME.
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

namespace {

// XDG_CURRENT_DESKTOP can hold several names joined by colons, as in "ubuntu:GNOME". Desktops of
// neither family must give an empty one.
TEST(SystemProxy, DesktopsAreRecognisedByTheirNames) {
  const std::pair<const char*, const char*> rows[] = {
      {"GNOME", "gnome"},
      {"ubuntu:GNOME", "gnome"},
      {"X-Cinnamon", "gnome"},
      {"Budgie:GNOME", "gnome"},
      {"Unity", "gnome"},
      {"KDE", "kde"},
      {"XFCE", ""},
      {"", ""},
      {"sway", ""},
  };
  // The desktop's name is added to the message, so a failure tells which row it was.
  for (const auto& [desktop, family] : rows) EXPECT_EQ(desktopFamily(desktop), family) << desktop;
}

TEST(SystemProxy, AnUnknownDesktopChangesNothingAndSaysSo) {
  const char* old = std::getenv("XDG_CURRENT_DESKTOP");
  // Copied, because the pointer from getenv may no longer be valid once setenv has changed the
  // variable.
  const std::string saved = old ? old : "";
  ::setenv("XDG_CURRENT_DESKTOP", "sway", 1);
  std::string logged;
  auto store = createProxySettingsStore([&](const std::string& l) { logged = l; });
  // These are EXPECT checks rather than ASSERT, so a failure still reaches the lines that restore
  // the environment.
  EXPECT_FALSE(store->usable());
  EXPECT_NE(logged.find("sway"), std::string::npos);
  SystemProxy proxy(std::move(store),
                    fs::temp_directory_path() / "velmora-never" / "proxy_backup.json");
  // Without a usable store, enabling must fail and must not leave a backup that a later run could
  // take for the user's settings.
  EXPECT_FALSE(proxy.enable("127.0.0.1:1"));
  EXPECT_FALSE(proxy.hasBackup());
  // A variable that was unset is removed again rather than left empty, so later tests see the
  // environment as it was.
  if (old)
    ::setenv("XDG_CURRENT_DESKTOP", saved.c_str(), 1);
  else
    ::unsetenv("XDG_CURRENT_DESKTOP");
}

}  // namespace
