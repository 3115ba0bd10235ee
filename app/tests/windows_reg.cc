#include "app/tests/windows_reg.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace windows_reg {
namespace {

constexpr int kTries = 3;

struct Run {
  int status = -1;
  std::string out;  // standard output and error
};

Run run(const std::string& args) {
  Run r;
  FILE* p = _popen(("reg " + args + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) r.out.append(buf, n);
  r.status = _pclose(p);
  return r;
}

std::string quoted(const std::string& key) { return "\"" + key + "\""; }

// reg.exe lists the key by its full root name.
std::string fullName(const std::string& key) {
  if (key.rfind("HKCU\\", 0) == 0) return "HKEY_CURRENT_USER" + key.substr(4);
  if (key.rfind("HKLM\\", 0) == 0) return "HKEY_LOCAL_MACHINE" + key.substr(4);
  return key;
}

// What reg.exe prints for a key or value that is not there (exit status 1).
bool saysMissing(const Run& r) {
  return r.status == 1 && r.out.find("nable to find") != std::string::npos;
}

// Runs `args` until reg.exe gives an answer that `answered` accepts.
template <typename Answered>
Run runChecked(const std::string& args, Answered answered) {
  Run r;
  for (int i = 0; i < kTries; ++i) {
    r = run(args);
    if (answered(r)) return r;
  }
  ADD_FAILURE() << "reg " << args << " failed " << kTries << " times; last exit status " << r.status
                << ", output:\n"
                << r.out;
  return r;
}

}  // namespace

std::map<std::string, std::string> values(const std::string& key) {
  const std::string listed = fullName(key);
  // Wine's reg.exe lists a key without values and subkeys as nothing at all.
  const Run r = runChecked("query " + quoted(key), [&](const Run& r) {
    const bool blank = r.out.find_first_not_of(" \r\n") == std::string::npos;
    return (r.status == 0 && (blank || r.out.find(listed) != std::string::npos)) || saysMissing(r);
  });
  std::map<std::string, std::string> out;
  if (r.status != 0) return out;
  // Values are the lines "    <name>    <type>    <data>" right below the
  // key's own line; subkeys follow as lines of their own.
  size_t at = r.out.find(listed);
  if (at == std::string::npos) return out;
  for (at = r.out.find('\n', at); at != std::string::npos && at + 1 < r.out.size();) {
    const size_t end = r.out.find('\n', at + 1);
    std::string line =
        r.out.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
    at = end;
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    if (line.rfind("    ", 0) != 0) {
      if (line.empty()) continue;
      break;
    }
    line = line.substr(4);
    const size_t nameEnd = line.find("    ");
    if (nameEnd == std::string::npos) continue;
    std::string rest = line.substr(nameEnd + 4);
    const size_t typeEnd = rest.find("    ");
    out[line.substr(0, nameEnd)] = typeEnd == std::string::npos
                                       ? rest + " "
                                       : rest.substr(0, typeEnd) + " " + rest.substr(typeEnd + 4);
  }
  return out;
}

void set(const std::string& key, const std::string& name, const std::string& type,
         const std::string& data) {
  runChecked("add " + quoted(key) + " /v " + name + " /t " + type + " /d \"" + data + "\" /f",
             [](const Run& r) { return r.status == 0; });
}

void remove(const std::string& key, const std::string& name) {
  runChecked("delete " + quoted(key) + " /v " + name + " /f",
             [](const Run& r) { return r.status == 0 || saysMissing(r); });
}

}  // namespace windows_reg
