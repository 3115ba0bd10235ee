// Negotiation states, directions and the reset notification.
#pragma once

#include <cstdint>
#include <string>

namespace engine::model {

// Ordered: layers compare with "<".
enum NegotiationState : int {
  S_ERROR = -1,
  S_UNDEF = 0,
  S_INITIAL = 1,
  S_PRE_START = 2,
  S_START = 3,
  S_SENT_KEY = 4,
  S_GOT_KEY = 5,
  S_ACTIVE = 6,
  S_GENERATED_KEYS = 7,
};

std::string String(NegotiationState s);  // "S_INVALID" outside the table

enum Direction : int {
  DirectionIncoming = 0,  // "read"
  DirectionOutgoing = 1,  // "write"
};

std::string String(Direction d);  // "undefined" outside the two

// Tells the TLS layer that the reset exchange completed and the TLS
// handshake must (re)start.
inline constexpr int64_t NotificationReset = 1 << 0;

struct Notification {
  int64_t Flags = 0;
};

}  // namespace engine::model
