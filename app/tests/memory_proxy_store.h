#pragma once
// A proxy settings store in memory with the Windows store's settings and
// rules, counting every access; shared by the tests of the system proxy, the
// launcher and the connection controller.

#include <map>
#include <optional>
#include <string>

#include "app/platform/proxy_store.h"

class MemoryProxyStore : public ProxySettingsStore {
 public:
  std::map<std::string, ProxyValue> values;  // absent = not set
  int accesses = 0;
  int notifications = 0;
  bool failWrites = false;  // a store that refuses every change (e.g. locked by policy)

  std::string name() const override { return "memory"; }
  std::vector<ProxySetting> read() override {
    ++accesses;
    std::vector<ProxySetting> out;
    for (const char* n : {"ProxyEnable", "ProxyServer", "ProxyOverride"})
      out.push_back({n, get(n)});
    return out;
  }
  bool pointAt(const std::string& hostPort) override {
    ++accesses;
    if (failWrites) return false;
    values["ProxyServer"] = hostPort;
    values["ProxyOverride"] = std::string(kProxyBypassList);
    values["ProxyEnable"] = int64_t{1};
    return true;
  }
  bool put(const std::vector<ProxySetting>& saved) override {
    ++accesses;
    if (failWrites) return false;
    values.erase("ProxyServer");
    values.erase("ProxyOverride");
    values["ProxyEnable"] = int64_t{0};
    for (const auto& s : saved) {
      if (!s.value) continue;
      if (s.name == "ProxyEnable" && std::holds_alternative<int64_t>(*s.value))
        values[s.name] = *s.value;
      if (s.name != "ProxyEnable" && std::holds_alternative<std::string>(*s.value))
        values[s.name] = *s.value;
    }
    return true;
  }
  void notifyChanged() override { ++notifications; }

  std::optional<ProxyValue> get(const std::string& n) const {
    auto it = values.find(n);
    return it == values.end() ? std::nullopt : std::optional<ProxyValue>(it->second);
  }
  // Where the settings point, or "" when the proxy is off.
  std::string pointedAt() const {
    auto e = get("ProxyEnable");
    auto s = get("ProxyServer");
    if (!e || std::get<int64_t>(*e) != 1 || !s) return {};
    return std::get<std::string>(*s);
  }
};
