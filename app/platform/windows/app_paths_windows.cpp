/*
 * Builds the path of the data folder under APPDATA, or under the temporary folder when that
 * variable is unset or empty.
 */
#include "app/platform/app_paths.h"

#include <cstdlib>

namespace app_paths {

std::filesystem::path dataFolder() {
  const wchar_t* appData = _wgetenv(L"APPDATA");
  if (appData && *appData) return std::filesystem::path(appData) / L"velmoravpn";
  std::error_code ec;
  return std::filesystem::temp_directory_path(ec) / L"velmoravpn";
}

}  // namespace app_paths
