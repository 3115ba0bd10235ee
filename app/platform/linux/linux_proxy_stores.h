#pragma once
// The Linux desktops' proxy settings (see platform/proxy_store.h).
//
// GnomeProxyStore: GSettings org.gnome.system.proxy "mode" and
// "ignore-hosts", org.gnome.system.proxy.http and .https "host" and "port".
// Setting names in the backup are "<schema> <key>", values the GVariant text
// of the user's value (none when the key is at its default), so restoring
// an unset key resets it. Needs the schema (gsettings-desktop-schemas) and,
// for the change to reach other programs, the dconf backend.
//
// KdeProxyStore: kioslaverc [Proxy Settings] "ProxyType", "httpProxy",
// "httpsProxy", "NoProxyFor", through kreadconfig/kwriteconfig (6, else 5)
// in the user's config folder; then KIO's reparse signal on the session bus.
//
// NoProxyStore: changes nothing and says why.

#include <string>

#include "app/platform/proxy_store.h"

class GnomeProxyStore : public ProxySettingsStore {
 public:
  std::string name() const override { return "gnome"; }
  bool usable() const override;
  std::vector<ProxySetting> read() override;
  bool pointAt(const std::string& hostPort) override;
  bool put(const std::vector<ProxySetting>& saved) override;
  void notifyChanged() override;
};

class KdeProxyStore : public ProxySettingsStore {
 public:
  KdeProxyStore();
  std::string name() const override { return "kde"; }
  bool usable() const override { return !_read.empty() && !_write.empty(); }
  std::vector<ProxySetting> read() override;
  bool pointAt(const std::string& hostPort) override;
  bool put(const std::vector<ProxySetting>& saved) override;
  void notifyChanged() override;

 private:
  std::string _read;   // kreadconfig6 or kreadconfig5
  std::string _write;  // kwriteconfig6 or kwriteconfig5
};

class NoProxyStore : public ProxySettingsStore {
 public:
  explicit NoProxyStore(std::string why) : _why(std::move(why)) {}
  std::string name() const override { return "none (" + _why + ")"; }
  bool usable() const override { return false; }
  std::vector<ProxySetting> read() override { return {}; }
  bool pointAt(const std::string&) override { return false; }
  bool put(const std::vector<ProxySetting>&) override { return false; }
  void notifyChanged() override {}

 private:
  std::string _why;
};

// "gnome", "kde" or "" for a XDG_CURRENT_DESKTOP value ("ubuntu:GNOME", "KDE", ...).
std::string desktopFamily(const std::string& currentDesktop);
