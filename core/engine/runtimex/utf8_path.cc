/*
 * Converts between UTF-8 strings and paths by way of char8_t strings, which std::filesystem takes
 * as UTF-8 on every platform.
 */
#include "core/engine/runtimex/utf8_path.h"

namespace engine::runtimex {

std::filesystem::path PathFromUTF8(std::string_view utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string UTF8FromPath(const std::filesystem::path& path) {
  const std::u8string u = path.u8string();
  return std::string(u.begin(), u.end());
}

}  // namespace engine::runtimex
