/*
 * Gathers the machine id, the computer and user names and the Windows product name from the
 * registry and Win32 calls, and hands them out as UTF-8. Registry reads share one helper that
 * yields nothing on failure, and its callers choose their own fallback.
 */
#include "app/platform/device_values.h"

#include <windows.h>

#include <string>
#include <vector>

#include "app/platform/windows/wide_text.h"

namespace device_values {
namespace {

using wide_text::toUtf8;

// A REG_SZ value under HKEY_LOCAL_MACHINE (64-bit view); none when absent.
std::optional<std::wstring> machineString(const wchar_t* subKey, const wchar_t* name) {
  HKEY key = nullptr;
  // The 64-bit view matters to a 32-bit build, whose reads would otherwise be redirected to
  // WOW6432Node.
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, subKey, 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, &key) !=
      ERROR_SUCCESS) {
    return std::nullopt;
  }
  DWORD type = 0, size = 0;
  std::optional<std::wstring> result;
  if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
      type == REG_SZ && size > 0) {
    // The spare zeroed element ends the text even if the stored value has no terminator: 10 bytes
    // give a buffer of 6 characters.
    std::vector<wchar_t> buf(size / sizeof(wchar_t) + 1, L'\0');
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &size) ==
        ERROR_SUCCESS) {
      result = std::wstring(buf.data());
    }
  }
  RegCloseKey(key);
  return result;
}

}  // namespace

std::optional<std::string> machineId() {
  auto v = machineString(L"SOFTWARE\\Microsoft\\SQMClient", L"MachineId");
  if (!v || v->empty()) return std::nullopt;
  return toUtf8(*v);
}

std::string computerName() {
  wchar_t buf[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD n = MAX_COMPUTERNAME_LENGTH + 1;
  // On success n is the length without the terminator, unlike GetUserNameW below.
  return GetComputerNameW(buf, &n) ? toUtf8(std::wstring(buf, n)) : std::string();
}

std::string userName() {
  wchar_t buf[257] = {};
  DWORD n = 257;
  if (!GetUserNameW(buf, &n) || n == 0) return {};
  return toUtf8(std::wstring(buf, n - 1));  // n counts the terminating zero
}

std::string osProductName() {
  const wchar_t* key = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
  std::string name = toUtf8(machineString(key, L"ProductName").value_or(L"Windows"));
  // Windows 11 still calls itself "Windows 10" here; the build number tells them apart.
  const auto build = machineString(key, L"CurrentBuildNumber");
  // The build number is stored as text, so it is parsed first; with 22631, "Windows 10 Pro"
  // becomes "Windows 11 Pro".
  if (build && std::wcstol(build->c_str(), nullptr, 10) >= 22000) {
    for (size_t pos = 0; (pos = name.find("10", pos)) != std::string::npos; pos += 2)
      name.replace(pos, 2, "11");
  }
  return name;
}

std::string platformName() { return "windows"; }

}  // namespace device_values
