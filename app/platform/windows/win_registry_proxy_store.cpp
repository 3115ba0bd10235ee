/*
 * Reads, replaces and restores the current user's proxy values in the registry. read() takes a
 * snapshot in which an absent value stays distinct from an empty one, and put() accepts such a
 * snapshot and deletes the two texts that were absent. Neither pointAt() nor put() announces
 * anything; that is left to a later notifyChanged(), so several writes can share one announcement.
 */
#include "app/platform/windows/win_registry_proxy_store.h"

#include <vector>

#include "app/platform/windows/wide_text.h"

namespace {

const wchar_t* const kSubKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
const wchar_t* const kEnable = L"ProxyEnable";
const wchar_t* const kServer = L"ProxyServer";
const wchar_t* const kOverride = L"ProxyOverride";
constexpr DWORD kInternetOptionSettingsChanged = 39;
constexpr DWORD kInternetOptionRefresh = 37;

using wide_text::fromUtf8;
using wide_text::toUtf8;

// The result points into `saved` and is valid only as long as that vector is unchanged; the first
// entry with the name wins.
const ProxySetting* findSetting(const std::vector<ProxySetting>& saved, const char* name) {
  for (const auto& s : saved)
    if (s.name == name) return &s;
  return nullptr;
}

// A missing entry, an entry without a value and a value that is not text all give nullopt, which
// _restoreString turns into a deletion.
std::optional<std::wstring> savedText(const std::vector<ProxySetting>& saved, const char* name) {
  const ProxySetting* s = findSetting(saved, name);
  if (!s || !s->value) return std::nullopt;
  if (const auto* text = std::get_if<std::string>(&*s->value)) return fromUtf8(*text);
  return std::nullopt;
}

}  // namespace

bool WinRegistryProxyStore::_withKey(REGSAM access, const std::function<void(HKEY)>& action) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, kSubKey, 0, access, &key) != ERROR_SUCCESS) return false;
  // The destructor closes the key even when the action throws.
  struct Closer {
    HKEY k;
    ~Closer() { RegCloseKey(k); }
  } closer{key};
  action(key);
  return true;
}

std::optional<uint32_t> WinRegistryProxyStore::_readDword() {
  std::optional<uint32_t> out;
  _withKey(KEY_READ, [&](HKEY key) {
    DWORD value = 0, size = sizeof value;
    if (RegQueryValueExW(key, kEnable, nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size) ==
        ERROR_SUCCESS) {
      out = static_cast<uint32_t>(value);
    }
  });
  return out;
}

std::optional<std::wstring> WinRegistryProxyStore::_readString(const wchar_t* valueName) {
  std::optional<std::wstring> out;
  _withKey(KEY_READ, [&](HKEY key) {
    DWORD size = 0;
    if (RegQueryValueExW(key, valueName, nullptr, nullptr, nullptr, &size) != ERROR_SUCCESS) return;
    // The two spare bytes keep the buffer non-empty for a value of size 0.
    std::vector<BYTE> buf(static_cast<size_t>(size) + 2, 0);
    if (RegQueryValueExW(key, valueName, nullptr, nullptr, buf.data(), &size) != ERROR_SUCCESS)
      return;
    std::wstring text;
    // Bytes are paired low byte first and an odd last byte is dropped: a size of 7 gives at most 3
    // characters.
    for (size_t i = 0; i < size / 2; ++i) {
      const wchar_t c = static_cast<wchar_t>(buf[2 * i] | (buf[2 * i + 1] << 8));
      if (c != L'\0') text.push_back(c);  // neither a stored terminator nor embedded NULs survive
    }
    out = std::move(text);
  });
  return out;
}

bool WinRegistryProxyStore::_writeDword(uint32_t n) {
  bool ok = false;
  _withKey(KEY_WRITE, [&](HKEY key) {
    // REG_DWORD is stored little-endian, so 1 becomes the bytes 1, 0, 0, 0.
    const BYTE bytes[4] = {static_cast<BYTE>(n), static_cast<BYTE>(n >> 8),
                           static_cast<BYTE>(n >> 16), static_cast<BYTE>(n >> 24)};
    ok = RegSetValueExW(key, kEnable, 0, REG_DWORD, bytes, 4) == ERROR_SUCCESS;
  });
  return ok;
}

bool WinRegistryProxyStore::_writeString(const wchar_t* valueName, const std::wstring& text) {
  bool ok = false;
  _withKey(KEY_WRITE, [&](HKEY key) {
    // The size of REG_SZ data includes the terminator: "ab" is written as 6 bytes.
    const DWORD bytes = static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t));
    ok = RegSetValueExW(key, valueName, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                        bytes) == ERROR_SUCCESS;
  });
  return ok;
}

bool WinRegistryProxyStore::_restoreString(const wchar_t* valueName,
                                           const std::optional<std::wstring>& text) {
  // An empty string is still written as a value; only nullopt leads to the deletion below.
  if (text) return _writeString(valueName, *text);
  bool ok = false;
  _withKey(KEY_WRITE, [&](HKEY key) {
    const LONG r = RegDeleteValueW(key, valueName);
    ok = r == ERROR_SUCCESS || r == ERROR_FILE_NOT_FOUND;  // already absent is what we want
  });
  return ok;
}

void WinRegistryProxyStore::_notifyChanged() {
  using SetOption = BOOL(WINAPI*)(void*, DWORD, void*, DWORD);
  HMODULE wininet = LoadLibraryW(L"wininet.dll");
  // Without the library or its function the announcement is skipped silently.
  if (!wininet) return;
  auto set = reinterpret_cast<SetOption>(
      reinterpret_cast<void*>(GetProcAddress(wininet, "InternetSetOptionW")));
  if (set) {
    set(nullptr, kInternetOptionSettingsChanged, nullptr, 0);
    set(nullptr, kInternetOptionRefresh, nullptr, 0);
  }
  FreeLibrary(wininet);
}

std::vector<ProxySetting> WinRegistryProxyStore::read() {
  std::vector<ProxySetting> out;
  const auto enable = _readDword();
  // The number is widened to int64_t, the alternative put() looks for when it restores.
  out.push_back({"ProxyEnable",
                 enable ? std::optional<ProxyValue>(static_cast<int64_t>(*enable)) : std::nullopt});
  for (const auto* name : {kServer, kOverride}) {
    const auto text = _readString(name);
    out.push_back({toUtf8(name), text ? std::optional<ProxyValue>(toUtf8(*text)) : std::nullopt});
  }
  return out;
}

// The chain stops at the first failed write: if the override cannot be written, ProxyEnable keeps
// its old value while ProxyServer already holds the new address.
bool WinRegistryProxyStore::pointAt(const std::string& hostPort) {
  // The switch last, and only when the address is in place.
  return _writeString(kServer, fromUtf8(hostPort)) &&
         _writeString(kOverride, fromUtf8(kProxyBypassList)) && _writeDword(1);
}

bool WinRegistryProxyStore::put(const std::vector<ProxySetting>& saved) {
  // A snapshot without a ProxyEnable number writes 0, so the proxy is switched off rather than the
  // value deleted.
  uint32_t enable = 0;
  if (const ProxySetting* s = findSetting(saved, "ProxyEnable"); s && s->value) {
    if (const auto* n = std::get_if<int64_t>(&*s->value)) enable = static_cast<uint32_t>(*n);
  }
  bool ok = _writeDword(enable);
  // The call stands left of `&& ok` so that it runs even after an earlier failure; the result is
  // true only when all three steps succeeded.
  ok = _restoreString(kServer, savedText(saved, "ProxyServer")) && ok;
  ok = _restoreString(kOverride, savedText(saved, "ProxyOverride")) && ok;
  return ok;
}

std::unique_ptr<ProxySettingsStore> createProxySettingsStore(const ProxyLog&) {
  return std::make_unique<WinRegistryProxyStore>();
}
