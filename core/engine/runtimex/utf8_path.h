// File names cross the core as UTF-8 text (command line, configuration
// lines, error texts). A path made from a plain std::string takes the
// system's narrow code page on Windows, which cannot hold every name (a
// Chinese user folder under a Western code page); these two convert
// explicitly, so files are opened by their wide names there.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace engine::runtimex {

std::filesystem::path PathFromUTF8(std::string_view utf8);
std::string UTF8FromPath(const std::filesystem::path& path);

}  // namespace engine::runtimex
