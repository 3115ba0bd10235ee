// Any content of proxy_backup.json restores without a crash: the backup is
// read as at start-up and put back into the desktop's proxy settings
// (GNOME's, on GSettings' memory backend). A restore that succeeds removes
// the backup; one that fails keeps it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include "app/connection/system_proxy.h"
#include "app/fuzz/fuzz_support.h"
#include "app/platform/linux/linux_proxy_stores.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_support::useGSettingsMemory();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::filesystem::path backup =
      std::filesystem::path(fuzz_support::scratchFolder().toStdString()) / "proxy_backup.json";
  {
    std::ofstream out(backup, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out) std::abort();
  }
  SystemProxy proxy(std::make_shared<GnomeProxyStore>(), backup);
  const bool restored = proxy.restore();
  if (restored == proxy.hasBackup()) std::abort();
  std::error_code ec;
  std::filesystem::remove(backup, ec);
  fuzz_support::settleGSettings();
  return 0;
}
