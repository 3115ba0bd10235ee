/*
 * Picks the data folder from the environment without creating it; a relative XDG_DATA_HOME is
 * ignored, and without HOME the temporary folder serves.
 */
#include "app/platform/app_paths.h"

#include <cstdlib>

namespace app_paths {

std::filesystem::path dataFolder() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && *xdg == '/') return std::filesystem::path(xdg) / "velmoravpn";
  const char* home = std::getenv("HOME");
  if (home && *home) return std::filesystem::path(home) / ".local" / "share" / "velmoravpn";
  std::error_code ec;
  return std::filesystem::temp_directory_path(ec) / "velmoravpn";
}

}  // namespace app_paths
