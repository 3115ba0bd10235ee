// A fresh folder under the system's temporary folder for one test, removed
// with everything in it when the test is done. Test code only.
#pragma once

#include <filesystem>
#include <random>
#include <string>
#include <string_view>

#include "core/engine/runtimex/utf8_path.h"

namespace testing_support {

class TempDir {
 public:
  // `prefix` is UTF-8 and may hold any characters a file name can.
  explicit TempDir(std::string_view prefix) {
    std::random_device random;
    for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
      auto p = std::filesystem::temp_directory_path() /
               engine::runtimex::PathFromUTF8(std::string(prefix) + "-" + std::to_string(random()));
      std::error_code ec;
      if (std::filesystem::create_directory(p, ec)) path_ = p;
    }
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // Empty when no folder could be made.
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace testing_support
