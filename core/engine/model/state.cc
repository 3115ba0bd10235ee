/*
 * Gives negotiation states and directions their fixed names; neither switch has a default, so a
 * value cast from outside the enum falls through to the return below it.
 */
#include "core/engine/model/state.h"

namespace engine::model {

std::string String(NegotiationState s) {
  switch (s) {
    case S_ERROR: return "S_ERROR";
    case S_UNDEF: return "S_UNDEF";
    case S_INITIAL: return "S_INITIAL";
    case S_PRE_START: return "S_PRE_START";
    case S_START: return "S_START";
    case S_SENT_KEY: return "S_SENT_KEY";
    case S_GOT_KEY: return "S_GOT_KEY";
    case S_ACTIVE: return "S_ACTIVE";
    case S_GENERATED_KEYS: return "S_GENERATED_KEYS";
  }
  return "S_INVALID";
}

std::string String(Direction d) {
  switch (d) {
    case DirectionIncoming: return "read";
    case DirectionOutgoing: return "write";
  }
  // Reached for casts such as 2 or -1.
  return "undefined";
}

}  // namespace engine::model
