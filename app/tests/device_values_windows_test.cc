// The Windows device values against the registry and the environment they
// come from (Wine's in CI). Registry values are set with reg.exe
// (windows_reg.h) and put back afterwards.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "app/platform/device_values.h"
#include "app/platform/windows/wide_text.h"
#include "app/tests/windows_reg.h"

namespace {

// A REG_SZ value under HKEY_LOCAL_MACHINE, set for the scope (absent when
// `value` is none) and restored afterwards.
class MachineValue {
 public:
  // The old value has to be read before set() overwrites it. The listing gives type and data in
  // one string, so "REG_SZ 19045" is stored as "19045" once the seven leading characters are cut.
  MachineValue(const std::string& key, std::string name, const std::optional<std::string>& value)
      : key_("HKLM\\" + key), name_(std::move(name)) {
    const auto values = windows_reg::values(key_);
    if (const auto it = values.find(name_);
        it != values.end() && it->second.rfind("REG_SZ ", 0) == 0) {
      old_ = it->second.substr(7);
    }
    set(value);
  }
  // With no old value remembered, this removes the name from the key, so a value that was absent
  // before is absent again.
  ~MachineValue() { set(old_); }

 private:
  void set(const std::optional<std::string>& value) {
    if (value) {
      windows_reg::set(key_, name_, "REG_SZ", *value);
    } else {
      windows_reg::remove(key_, name_);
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
  // environment() returns an empty string for a variable that is not set, so without this check
  // two empty names would compare as equal.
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
    // The guard lives for one pass of the loop, so the registry is put back before the next case
    // reads its own old value.
    MachineValue id(key, "MachineId", c.stored);
    EXPECT_EQ(device_values::machineId(), c.want);
  }
}

// The edition is kept and the number changes from build 22000 on: 19045 stays "Windows 10 Pro",
// while 22000 turns "Windows 10 Home" into "Windows 11 Home". Without a build the stored name is
// used as it is, and without a product name the answer is plain "Windows".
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
