// Arbitrary configuration text gives options or an error, never a crash.
// Set TMPDIR to a memory file system (/dev/shm) for speed.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/engine/config/config.h"

namespace {

char g_dir[4096];  // plain storage: still valid when the exit handler runs

std::filesystem::path Dir() {
  static std::filesystem::path dir = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "velmora-fuzz-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    std::ofstream(std::filesystem::path(tmpl) / "auth.txt") << "user\npass\n";
    std::ofstream(std::filesystem::path(tmpl) / "ca.pem") << "pem\n";
    std::snprintf(g_dir, sizeof g_dir, "%s", tmpl.c_str());
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(g_dir, ec);
    });
    return std::filesystem::path(tmpl);
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto path = Dir() / "client.ovpn";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  auto r = engine::config::ReadConfigFile(path, [](std::string_view) {});
  if (r.Ok()) (void)r->ServerOptionsString();
  return 0;
}
