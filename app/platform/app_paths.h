#pragma once
// Where the app keeps its own files (proxy backup, diagnostic log, the
// Psiphon program's data). Qt-free, one implementation per OS:
//   Windows: %APPDATA%\velmoravpn (the temporary folder's velmoravpn when
//            APPDATA is not set)
//   Linux:   $XDG_DATA_HOME/velmoravpn, else ~/.local/share/velmoravpn

#include <filesystem>

namespace app_paths {

std::filesystem::path dataFolder();

}  // namespace app_paths
