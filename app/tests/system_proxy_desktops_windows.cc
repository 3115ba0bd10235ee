// The Windows desktop of the system proxy test: the current user's Internet
// Settings in the registry (Wine's in CI), set and read back with Windows'
// own reg.exe (windows_reg.h); and what only the registry store has: values
// written by hand (embedded NULs) and the backup under an APPDATA that only
// wide paths reach.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <random>

#include "app/connection/system_proxy.h"
#include "app/platform/windows/wide_text.h"
#include "app/platform/windows/win_registry_proxy_store.h"
#include "app/tests/memory_proxy_store.h"
#include "app/tests/system_proxy_desktops.h"
#include "app/tests/windows_reg.h"

namespace fs = std::filesystem;

namespace {

const std::string kKey = R"(HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings)";

// "REG_DWORD 0x1", "REG_SZ text", or "" when the value is absent.
std::string valueIn(const std::map<std::string, std::string>& values, const std::string& name) {
  const auto it = values.find(name);
  return it == values.end() ? std::string() : it->second;
}

Desktop registryDesktop() {
  Desktop d;
  d.name = "windows-registry";
  d.make = [] { return std::make_shared<WinRegistryProxyStore>(); };
  // Windows keeps "ProxyEnable" 0 when the proxy is off.
  d.clear = [] {
    windows_reg::set(kKey, "ProxyEnable", "REG_DWORD", "0");
    windows_reg::remove(kKey, "ProxyServer");
    windows_reg::remove(kKey, "ProxyOverride");
  };
  d.setUserProxy = [] {
    windows_reg::set(kKey, "ProxyEnable", "REG_DWORD", "1");
    windows_reg::set(kKey, "ProxyServer", "REG_SZ", "proxy.corp:3128");
    windows_reg::set(kKey, "ProxyOverride", "REG_SZ", "*.corp");
  };
  // One listing of the key, so the values read belong together.
  d.snapshot = [] {
    const auto values = windows_reg::values(kKey);
    std::map<std::string, std::string> out;
    for (const char* name : {"ProxyEnable", "ProxyServer", "ProxyOverride"})
      out[name] = valueIn(values, name);
    return out;
  };
  d.pointedAt = [] {
    const auto values = windows_reg::values(kKey);
    if (valueIn(values, "ProxyEnable") != "REG_DWORD 0x1") return std::string();
    const std::string server = valueIn(values, "ProxyServer");
    return server.rfind("REG_SZ ", 0) == 0 ? server.substr(7) : std::string();
  };
  return d;
}

}  // namespace

std::vector<std::string> osDesktopNames() { return {"windows-registry"}; }

Desktop osDesktop(const std::string&) { return registryDesktop(); }

std::string osDesktopUnavailable(const std::string&) {
  return windows_reg::values(kKey).empty() ? "reg.exe cannot read the Internet Settings key" : "";
}

namespace {

const wchar_t* const kSubKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

TEST(WinRegistryProxyStore, ReadsTextsWithoutTheirNuls) {
  const std::wstring stored(L"127.0.0.1:1\0junk\0", 17);
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, kSubKey, 0, KEY_WRITE, &key), ERROR_SUCCESS);
  RegSetValueExW(key, L"ProxyServer", 0, REG_SZ, reinterpret_cast<const BYTE*>(stored.data()),
                 static_cast<DWORD>(stored.size() * sizeof(wchar_t)));
  RegCloseKey(key);
  EXPECT_EQ(WinRegistryProxyStore::_readString(L"ProxyServer"), std::wstring(L"127.0.0.1:1junk"));
  EXPECT_EQ(WinRegistryProxyStore::_readString(L"NoSuchValue"), std::nullopt);
  registryDesktop().clear();
}

TEST(WinRegistryProxyStore, NonAsciiTextsSurviveTheRoundTrip) {
  registryDesktop().clear();
  auto store = std::make_shared<WinRegistryProxyStore>();
  const std::string override = "*.公司.cn;<local>";
  store->put({{"ProxyEnable", int64_t{0}},
              {"ProxyServer", std::string("代理:8080")},
              {"ProxyOverride", override}});
  const auto back = store->read();
  ASSERT_EQ(back.size(), 3u);
  EXPECT_EQ(back[1], (ProxySetting{"ProxyServer", std::string("代理:8080")}));
  EXPECT_EQ(back[2], (ProxySetting{"ProxyOverride", override}));
  registryDesktop().clear();
}

// %APPDATA% holds the user's name; the backup must land there whatever
// script it is written in.
TEST(SystemProxy, BackupInAnAppDataFolderWithAChineseName) {
  const fs::path appData =
      fs::temp_directory_path() / (L"用户 " + std::to_wstring(std::random_device{}())) / L"AppData";
  const wchar_t* old = _wgetenv(L"APPDATA");
  const std::wstring saved = old ? old : L"";
  ASSERT_EQ(_wputenv_s(L"APPDATA", appData.c_str()), 0);
  auto store = std::make_shared<MemoryProxyStore>();
  SystemProxy proxy(store, SystemProxy::defaultBackupFile());
  EXPECT_TRUE(proxy.enable("127.0.0.1:1"));
  EXPECT_TRUE(fs::exists(appData / L"velmoravpn" / L"proxy_backup.json"));
  proxy.restore();
  EXPECT_FALSE(proxy.hasBackup());
  _wputenv_s(L"APPDATA", saved.c_str());
  std::error_code ec;
  fs::remove_all(appData.parent_path(), ec);
}

}  // namespace
