#pragma once
// reg.exe, Windows' own registry tool, as the tests' reader and writer that
// is independent of the code under test. Every run is checked: a run of
// reg.exe whose output or exit status is not what reg.exe gives (no key
// line in a listing, an unknown status) is the tool failing to run, tried
// again a few times and then reported as a test failure, never taken as
// "no value".

#include <map>
#include <string>

namespace windows_reg {

// Values of `key` (e.g. "HKCU\\Software\\..."): name -> "<type> <data>",
// e.g. "REG_DWORD 0x1", "REG_SZ *.corp". Empty when the key is missing.
std::map<std::string, std::string> values(const std::string& key);

// Sets a REG_SZ or REG_DWORD value ("REG_SZ", "REG_DWORD").
void set(const std::string& key, const std::string& name, const std::string& type,
         const std::string& data);

// Deletes a value; a value already absent is fine.
void remove(const std::string& key, const std::string& name);

}  // namespace windows_reg
