#pragma once
// The current user's WinINet proxy settings: HKEY_CURRENT_USER, key
// "Software\Microsoft\Windows\CurrentVersion\Internet Settings", values "ProxyEnable"
// (REG_DWORD), "ProxyServer" and "ProxyOverride" (REG_SZ). Each registry
// operation opens the key, does one thing and closes it again; a key that
// cannot be opened reads as null and fails writes. Changes are announced
// with InternetSetOptionW (SETTINGS_CHANGED, then REFRESH), looked up in
// wininet.dll at each call. Qt-free; compiled on Windows only.

#include <windows.h>

#include <functional>
#include <optional>
#include <string>

#include "app/platform/proxy_store.h"

class WinRegistryProxyStore : public ProxySettingsStore {
 public:
  std::string name() const override { return "windows-registry"; }
  // "ProxyEnable", "ProxyServer", "ProxyOverride", in this order.
  std::vector<ProxySetting> read() override;
  bool pointAt(const std::string& hostPort) override;
  bool put(const std::vector<ProxySetting>& saved) override;
  void notifyChanged() override { _notifyChanged(); }

  static std::optional<uint32_t> _readDword();
  static std::optional<std::wstring> _readString(const wchar_t* valueName);
  // False when the value could not be written (or deleted).
  static bool _writeDword(uint32_t n);
  static bool _writeString(const wchar_t* valueName, const std::wstring& text);
  static bool _restoreString(const wchar_t* valueName, const std::optional<std::wstring>& text);
  // Opens the key with `access` (KEY_READ or KEY_WRITE) and runs `action`
  // on it; false (and nothing run) when the key cannot be opened.
  static bool _withKey(REGSAM access, const std::function<void(HKEY)>& action);
  static void _notifyChanged();
};
