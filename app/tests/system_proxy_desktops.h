#pragma once
// The desktops the system proxy's backup rules run against: each a store
// and the desktop's own view of it, read with the desktop's own tools (not
// with the store's reads). The in-memory one everywhere, the rest per OS
// (system_proxy_desktops_<os>.cc).

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/platform/proxy_store.h"

struct Desktop {
  std::string name;
  std::function<std::shared_ptr<ProxySettingsStore>()> make;
  std::function<void()> clear;         // nothing set
  std::function<void()> setUserProxy;  // the user's own proxy: proxy.corp:3128
  std::function<std::map<std::string, std::string>()> snapshot;  // every value, "" when unset
  std::function<std::string()> pointedAt;                        // host:port, or "" when off
};

// Runs a shell command; its standard output without the last line feeds.
std::string sh(const std::string& command);
bool inCi();

Desktop memoryDesktop();
// This OS's desktops, by name.
std::vector<std::string> osDesktopNames();
Desktop osDesktop(const std::string& name);
// Why that desktop cannot be tested here ("" when it can).
std::string osDesktopUnavailable(const std::string& name);
