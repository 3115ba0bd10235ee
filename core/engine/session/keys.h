// Key material of key-method 2: what each side contributes, and the slot
// that pairs ours with the server's.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "core/engine/runtimex/error.h"

namespace engine::session {

extern const Error ErrDataChannelKey;     // "bad data-channel key"
extern const Error ErrExpiredKey;         // "expired key"
extern const Error ErrNoRemoteSessionID;  // "missing remote session ID"
extern const Error ErrRandomBytes;        // "error generating random bytes"

struct KeySource {
  std::array<uint8_t, 32> R1{};
  std::array<uint8_t, 32> R2{};
  std::array<uint8_t, 48> PreMaster{};  // the client's only; zero from the server

  // PreMaster, R1, R2: the 112 bytes the client sends.
  std::vector<uint8_t> Bytes() const;
};

// Draws R1, R2 and PreMaster from the random source.
Result<std::shared_ptr<KeySource>> NewKeySource();

class DataChannelKey {
 public:
  explicit DataChannelKey(uint32_t index = 0) : index_(index) {}
  DataChannelKey(const DataChannelKey&) = delete;
  DataChannelKey& operator=(const DataChannelKey&) = delete;

  void AddLocalKey(std::shared_ptr<KeySource> ks);
  // Refuses a second remote key.
  Error AddRemoteKey(std::shared_ptr<KeySource> ks);
  // True once the server's key source is stored.
  bool Ready() const;
  std::shared_ptr<KeySource> Local() const;
  std::shared_ptr<KeySource> Remote() const;
  uint32_t Index() const { return index_; }

 private:
  const uint32_t index_;
  bool ready_ = false;
  std::shared_ptr<KeySource> local_;
  std::shared_ptr<KeySource> remote_;
  mutable std::mutex mu_;
};

}  // namespace engine::session
