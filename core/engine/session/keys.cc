/*
 * Draws one side's random key material and pairs it with the other side's. DataChannelKey guards
 * both slots with one mutex, and it counts as ready once the remote source is stored, whether or
 * not a local one is there.
 */
#include "core/engine/session/keys.h"

#include "core/engine/bytesx/bytesx.h"

namespace engine::session {

const Error ErrDataChannelKey = Error::NewError("bad data-channel key");
const Error ErrExpiredKey = Error::NewError("expired key");
const Error ErrNoRemoteSessionID = Error::NewError("missing remote session ID");
const Error ErrRandomBytes = Error::NewError("error generating random bytes");

std::vector<uint8_t> KeySource::Bytes() const {
  std::vector<uint8_t> out;
  out.reserve(PreMaster.size() + R1.size() + R2.size());
  out.insert(out.end(), PreMaster.begin(), PreMaster.end());
  out.insert(out.end(), R1.begin(), R1.end());
  out.insert(out.end(), R2.begin(), R2.end());
  return out;
}

Result<std::shared_ptr<KeySource>> NewKeySource() {
  auto ks = std::make_shared<KeySource>();
  // A failure keeps the identity of ErrRandomBytes but takes over only the text of the cause, so
  // Is() does not recognise the cause's own sentinel.
  auto fill = [](auto& field) -> Error {
    auto r = bytesx::GenRandomBytes(field.size());
    if (!r.Ok()) return ErrRandomBytes.WithDetail(r.Err().Text());
    std::copy(r->begin(), r->end(), field.begin());
    return {};
  };
  if (Error err = fill(ks->R1); err) return err;
  if (Error err = fill(ks->R2); err) return err;
  if (Error err = fill(ks->PreMaster); err) return err;
  return ks;
}

void DataChannelKey::AddLocalKey(std::shared_ptr<KeySource> ks) {
  std::lock_guard<std::mutex> lock(mu_);
  local_ = std::move(ks);
}

Error DataChannelKey::AddRemoteKey(std::shared_ptr<KeySource> ks) {
  std::lock_guard<std::mutex> lock(mu_);
  // Tested under the same lock that stores the key, so of two racing calls one is refused.
  // AddLocalKey has no such check and replaces what was there.
  if (ready_) return ErrDataChannelKey.WithDetail("cannot overwrite remote key slot");
  remote_ = std::move(ks);
  ready_ = true;
  return {};
}

bool DataChannelKey::Ready() const {
  std::lock_guard<std::mutex> lock(mu_);
  return ready_;
}

std::shared_ptr<KeySource> DataChannelKey::Local() const {
  std::lock_guard<std::mutex> lock(mu_);
  // The caller's copy of the pointer keeps the source alive even if the slot is replaced later.
  return local_;
}

std::shared_ptr<KeySource> DataChannelKey::Remote() const {
  std::lock_guard<std::mutex> lock(mu_);
  return remote_;
}

}  // namespace engine::session
