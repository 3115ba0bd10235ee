// The Windows device values against the registry and the environment they
// come from (Wine's in CI). Registry values are set with reg.exe and put
// back afterwards.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "app/platform/device_values.h"
#include "app/platform/windows/wide_text.h"

namespace {

std::string sh(const std::string& command) {
  std::string out;
  if (FILE* p = _popen(command.c_str(), "r")) {
    char buf[512];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    _pclose(p);
  }
  return out;
}

// A REG_SZ value under HKEY_LOCAL_MACHINE, set for the scope (absent when
// `value` is none) and restored afterwards.
class MachineValue {
 public:
  MachineValue(std::string key, std::string name, const std::optional<std::string>& value)
      : key_("\"HKLM\\" + key + "\""), name_(std::move(name)) {
    const std::string out = sh("reg query " + key_ + " /v " + name_ + " 2>NUL");
    const std::string lead = "    " + name_ + "    REG_SZ    ";
    if (size_t at = out.find(lead); at != std::string::npos) {
      old_ = out.substr(at + lead.size());
      old_ = old_->substr(0, old_->find_first_of("\r\n"));
    }
    set(value);
  }
  ~MachineValue() { set(old_); }

 private:
  void set(const std::optional<std::string>& value) {
    if (value) {
      sh("reg add " + key_ + " /v " + name_ + " /t REG_SZ /d \"" + *value + "\" /f 2>NUL");
    } else {
      sh("reg delete " + key_ + " /v " + name_ + " /f 2>NUL");
    }
  }
  std::string key_, name_;
  std::optional<std::string> old_;
};

std::string environment(const wchar_t* name) {
  const wchar_t* v = _wgetenv(name);
  return v ? wide_text::toUtf8(v) : std::string();
}

TEST(DeviceValues, NamesOfTheMachineAndTheUser) {
  EXPECT_EQ(device_values::platformName(), "windows");
  EXPECT_FALSE(device_values::computerName().empty());
  EXPECT_EQ(device_values::computerName(), environment(L"COMPUTERNAME"));
  EXPECT_FALSE(device_values::userName().empty());
  EXPECT_EQ(device_values::userName(), environment(L"USERNAME"));
}

TEST(DeviceValues, MachineIdFromTheRegistry) {
  const char* key = R"(SOFTWARE\Microsoft\SQMClient)";
  struct Case {
    const char* name;
    std::optional<std::string> stored;
    std::optional<std::string> want;
  } cases[] = {
      {"set", "{6F1B5C2E-0D4B-4C55-9A49-2D0E7A1C3B11}", "{6F1B5C2E-0D4B-4C55-9A49-2D0E7A1C3B11}"},
      {"empty", "", std::nullopt},
      {"absent", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MachineValue id(key, "MachineId", c.stored);
    EXPECT_EQ(device_values::machineId(), c.want);
  }
}

TEST(DeviceValues, ProductNameTellsWindows11ByItsBuild) {
  const char* key = R"(SOFTWARE\Microsoft\Windows NT\CurrentVersion)";
  struct Case {
    std::optional<std::string> product;
    std::optional<std::string> build;
    std::string want;
  } cases[] = {
      {"Windows 10 Pro", "19045", "Windows 10 Pro"},
      {"Windows 10 Pro", "22631", "Windows 11 Pro"},
      {"Windows 10 Home", "22000", "Windows 11 Home"},
      {"Windows 10 Enterprise", std::nullopt, "Windows 10 Enterprise"},
      {std::nullopt, "19045", "Windows"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.product.value_or("(none)") + " build " + c.build.value_or("(none)"));
    MachineValue product(key, "ProductName", c.product);
    MachineValue build(key, "CurrentBuildNumber", c.build);
    EXPECT_EQ(device_values::osProductName(), c.want);
  }
}

}  // namespace
