#pragma once
// The current user's system proxy settings, as one small store per OS and
// desktop. Qt-free, so the Windows one builds and runs on its own.
//   Windows: the Internet Settings registry values, announced through WinINet
//            (platform/windows/win_registry_proxy_store.*).
//   Linux:   GNOME-family desktops through GSettings org.gnome.system.proxy,
//            KDE Plasma through kioslaverc [Proxy Settings]; chosen by
//            XDG_CURRENT_DESKTOP. Elsewhere a store that changes nothing.
// SystemProxy (services/vpn/system_proxy.h) keeps the backup rules on top.
// Every call runs to its end; a value that cannot be written keeps its old
// value and the call says so.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

using ProxyValue = std::variant<int64_t, std::string>;

// One value the store changes; no value = not set (absent, or the default).
struct ProxySetting {
  std::string name;
  std::optional<ProxyValue> value;
  bool operator==(const ProxySetting&) const = default;
};

// The hosts reached directly, in the Windows form: loopback, the private IPv4
// ranges and plain host names (each store translates it to its own form).
inline constexpr const char* kProxyBypassList =
    "localhost;127.*;10.*;172.16.*;172.17.*;172.18.*;172.19.*;172.20.*;172.21.*;172.22.*;172.23.*;"
    "172.24.*;172.25.*;172.26.*;172.27.*;172.28.*;172.29.*;172.30.*;172.31.*;192.168.*;<local>";

class ProxySettingsStore {
 public:
  virtual ~ProxySettingsStore() = default;
  // For the diagnostic log: "windows-registry", "gnome", "kde" or "none (...)".
  virtual std::string name() const = 0;
  // False when this store cannot change anything here.
  virtual bool usable() const { return true; }
  // The current values of exactly what pointAt changes, always in one order.
  virtual std::vector<ProxySetting> read() = 0;
  // Points every protocol at host:port, with the bypass list. False when a
  // value could not be written.
  virtual bool pointAt(const std::string& hostPort) = 0;
  // Puts saved values back. A setting missing from `saved` or without a value
  // is unset (Windows: "ProxyEnable" becomes 0, the texts are deleted). False
  // when a value could not be written (the others are still tried).
  virtual bool put(const std::vector<ProxySetting>& saved) = 0;
  // Tells running programs to reload the settings; failures are ignored.
  virtual void notifyChanged() = 0;
};

using ProxyLog = std::function<void(const std::string&)>;

// The store for this machine's OS and desktop; `log` hears why nothing
// would be changed.
std::unique_ptr<ProxySettingsStore> createProxySettingsStore(const ProxyLog& log = {});
