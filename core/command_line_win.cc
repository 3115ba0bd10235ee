/*
 * Splits the wide command line into arguments and converts each to UTF-8, leaving out the program
 * name.
 */
#include "core/command_line.h"

#include <windows.h>
#include <shellapi.h>

namespace core {
namespace {

std::string utf8(const wchar_t* w) {
  // The count includes the NUL, so 1 means an empty string and 0 a failure.
  const int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return {};
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w, -1, out.data(), n, nullptr, nullptr);
  out.pop_back();  // the terminating NUL
  return out;
}

}  // namespace

std::vector<std::string> commandLineArgs(int argc, char** argv) {
  int n = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &n);
  std::vector<std::string> args;
  if (wide == nullptr) {
    // If splitting fails, the narrow arguments are passed on unconverted.
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    return args;
  }
  for (int i = 1; i < n; ++i) args.push_back(utf8(wide[i]));
  LocalFree(wide);
  return args;
}

}  // namespace core
