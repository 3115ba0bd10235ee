/*
 * Defines each shared network error once, so callers can recognise it by identity, not text.
 */
#include "core/engine/model/dialer.h"

namespace engine::model {

const Error ErrNetTimeout = Error::NewError("i/o timeout");
const Error ErrNetClosed = Error::NewError("use of closed network connection");
const Error ErrNetUnreachable = Error::NewError("network is unreachable");

}  // namespace engine::model
