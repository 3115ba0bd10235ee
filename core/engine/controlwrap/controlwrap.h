// Control-channel wrapping with a pre-shared static key: tls-auth (an HMAC
// over every control and acknowledgement packet) and tls-crypt (the same
// packets encrypted with AES-256-CTR and authenticated with HMAC-SHA256).
// Both carry a replay packet ID and a time stamp after the session ID. Data
// packets are never wrapped.
//
//   tls-auth:  op | session ID | HMAC | packet ID | time | rest
//              HMAC over packet ID | time | op | session ID | rest
//   tls-crypt: op | session ID | packet ID | time | tag | AES-256-CTR(rest)
//              tag = HMAC-SHA256 over op | session ID | packet ID | time | rest,
//              its first 16 bytes are the counter's IV
//
// "rest" is everything the plain packet carries after its session ID.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "core/engine/config/config.h"
#include "core/engine/datachannel/crypto.h"
#include "core/engine/runtimex/error.h"

namespace engine::controlwrap {

// "control packet authentication failed": the HMAC or tag does not match
// (another key, or a forged or damaged packet).
extern const Error ErrAuthFailed;
// "replayed control packet": a packet ID and time seen before, or too old.
extern const Error ErrReplayedPacket;
// "control packet too short"
extern const Error ErrTooShort;

// Accepts each (time, packet ID) pair once. A later time starts a new
// sequence; within one time, IDs up to 64 behind the highest pass once, so
// reordered datagrams are not lost.
class ReplayWindow {
 public:
  static constexpr uint32_t kWindow = 64;
  Error Check(uint32_t id, uint32_t time);

 private:
  bool started_ = false;
  uint32_t time_ = 0;
  uint32_t highest_ = 0;
  uint64_t seen_ = 0;  // bit i: highest_ - i was seen
};

// Wraps outgoing serialised control packets and unwraps incoming ones. Wrap
// and Unwrap may run on different threads at once.
class Wrapper {
 public:
  virtual ~Wrapper() = default;
  // A serialised control or acknowledgement packet in its wire form.
  virtual Result<std::vector<uint8_t>> Wrap(std::span<const uint8_t> packet) = 0;
  // The wire form back to the plain packet, once authenticated and not a
  // replay; otherwise ErrAuthFailed, ErrReplayedPacket or ErrTooShort.
  virtual Result<std::vector<uint8_t>> Unwrap(std::span<const uint8_t> wire) = 0;
  // "tls-auth" or "tls-crypt".
  virtual const char* Name() const = 0;
};

// The time stamp sent with every packet; the wrapper reads it once.
using TimeFn = uint32_t (*)();

// `direction` is the configuration's key direction (-1 for none). The HMAC
// uses the data channel's auth digest.
Result<std::unique_ptr<Wrapper>> NewTLSAuth(std::span<const uint8_t> staticKey, int direction,
                                            datachannel::HashKind digest, TimeFn now = nullptr);
// `server` picks the server's halves of the key (tests play the server).
Result<std::unique_ptr<Wrapper>> NewTLSCrypt(std::span<const uint8_t> staticKey,
                                             bool server = false, TimeFn now = nullptr);

// The wrapper the configuration asks for; null when it names none.
Result<std::unique_ptr<Wrapper>> NewFromOptions(const config::OpenVPNOptions& options);

// True for the opcodes that travel wrapped (control and acknowledgement).
bool IsWrapped(uint8_t headerByte);

}  // namespace engine::controlwrap
